import { type FormEvent, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { LanguageSwitcher } from '@/components/LanguageSwitcher';
import { Spinner } from '@/components/PageLoader';
import { Button } from '@/components/ui/Button';
import { Checkbox } from '@/components/ui/Checkbox';
import { Input } from '@/components/ui/Input';
import { Label } from '@/components/ui/Label';
import { PasswordInput } from '@/components/ui/PasswordInput';
import { APP_VERSION, SITE_URL } from '@/config/app';
import { tKey } from '@/i18n/keys';
import { authService } from '@/services/authService';
import { useAuthStore } from '@/store/authStore';
import { removeUserCache } from '@/store/userCache';
import { openExternalUrl } from '@/services/systemService';

const EMAIL_RULE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const isValidEmail = (email: string) => EMAIL_RULE.test(email);

export function recoveryUrl(email: string): string {
  return `${SITE_URL}/entrar?email=${encodeURIComponent(email)}&step=login&forgotPassword=true`;
}

export default function Login() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { isLoading, error, isAuthenticated, user, login, clearError } = useAuthStore();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [lembrar, setLembrar] = useState(false);
  const [validationError, setValidationError] = useState('');
  const [isSubmitting, setIsSubmitting] = useState(false);
  // Refs, not state: a second Enter arrives before the first re-render.
  const submitting = useRef(false);
  const redirected = useRef(false);

  const goToAlbums = () => {
    if (redirected.current) return;
    redirected.current = true;
    navigate('/albums', { replace: true });
  };

  useEffect(() => {
    if (isAuthenticated && user && !isLoading) goToAlbums();
  });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting.current || isLoading) return;
    clearError();
    setValidationError('');
    if (!email || !password) {
      setValidationError(tKey('Preencha todos os campos'));
      return;
    }
    if (!isValidEmail(email)) {
      setValidationError(tKey('Email inválido'));
      return;
    }
    submitting.current = true;
    setIsSubmitting(true);
    try {
      // An old sign-in must not survive a new attempt.
      await authService.clearToken();
      removeUserCache();
      await login({ email, password });
      goToAlbums();
    } catch {
      // the store holds the error text
    } finally {
      submitting.current = false;
      setIsSubmitting(false);
    }
  };

  const recover = () => {
    if (!email || !isValidEmail(email)) {
      setValidationError(tKey('Por favor, digite um email válido antes de recuperar a senha'));
      return;
    }
    openExternalUrl(recoveryUrl(email)).catch(() => {});
  };

  if (isAuthenticated && user) return <Spinner text={t('Redirecionando...')} />;

  const busy = isLoading || isSubmitting;
  const shownError = validationError || error;

  return (
    <main className="relative flex min-h-screen flex-col items-center justify-center bg-gradient-to-br from-sky-50 via-white to-cyan-50 px-4">
      <div className="absolute right-6 top-6">
        <LanguageSwitcher variant="labeled" />
      </div>
      <div className="w-full max-w-md rounded-2xl border bg-card p-8 shadow-lg">
        <div className="mb-8 flex flex-col items-center gap-3">
          <img src="/logo-tovrel.png" alt="Tovrel" className="h-14 w-auto" />
          <p className="text-sm font-medium tracking-wide text-muted-foreground">Tovrel Uploader</p>
        </div>
        <form className="space-y-5" onSubmit={(e) => void submit(e)} noValidate>
          <div className="space-y-2">
            <Label htmlFor="login-email">{t('Email')}</Label>
            <Input
              id="login-email"
              type="email"
              autoFocus
              autoComplete="email"
              placeholder={t('seu@email.com')}
              value={email}
              onChange={(e) => setEmail(e.target.value)}
              disabled={isLoading}
            />
          </div>
          <div className="space-y-2">
            <Label htmlFor="login-password">{t('Senha')}</Label>
            <PasswordInput
              id="login-password"
              placeholder="••••••••"
              required
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              disabled={isLoading}
            />
          </div>
          <div className="flex items-center gap-2">
            <Checkbox id="login-remember" checked={lembrar} onCheckedChange={(v) => setLembrar(v === true)} disabled={isLoading} />
            <Label htmlFor="login-remember" className="font-normal">
              {t('Lembrar de mim')}
            </Label>
          </div>
          {shownError ? (
            <div role="alert" className="whitespace-pre-line rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive">
              {t(shownError, { defaultValue: shownError })}
            </div>
          ) : null}
          <Button type="submit" size="lg" className="w-full bg-brand text-brand-ink hover:bg-brand/90" disabled={busy}>
            {busy ? t('Entrando...') : t('Entrar')}
          </Button>
        </form>
        <div className="mt-6 space-y-2 text-center text-sm text-muted-foreground">
          <p>
            {t('Esqueceu sua senha?')}{' '}
            <button type="button" className="font-medium text-brand-strong hover:underline" onClick={recover}>
              {t('Recuperar')}
            </button>
          </p>
          <p>
            {t('Este aplicativo é apenas para fotógrafos cadastrados.')}{' '}
            <button type="button" className="font-medium text-brand-strong hover:underline" onClick={() => void openExternalUrl(SITE_URL).catch(() => {})}>
              {t('Saiba mais')}
            </button>
          </p>
        </div>
      </div>
      <p className="mt-6 text-xs text-muted-foreground">{t('Versão {{version}}', { version: APP_VERSION })}</p>
    </main>
  );
}
