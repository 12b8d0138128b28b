import { Bug, CheckCircle2, Database, FileText, FolderOpen, HelpCircle, Info, Monitor, XCircle } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router-dom';
import { toast } from 'sonner';
import { Badge } from '@/components/ui/Badge';
import { Button } from '@/components/ui/Button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/Card';
import { Checkbox } from '@/components/ui/Checkbox';
import { Input } from '@/components/ui/Input';
import { APP_VERSION } from '@/config/app';
import { currentLocale, persistLocale } from '@/i18n';
import { isSupportedLocale } from '@/i18n/storage';
import { getErrorMessage } from '@/lib/errorMessage';
import { ask, open } from '@/lib/shell';
import {
  clearAllText, DB_BROWSER_URL, defaultNotificationSwitches, KIND_SWITCH_COUNT, LANGUAGE_OPTIONS, NOTIFICATION_SWITCHES,
  type NotificationSwitches, platformLabel, readNotificationSwitches, readNotificationsOn, SUPPORT_URL, writeNotificationsOn,
  writeNotificationSwitches,
} from './settingsModel';
import { getDatabasePath, initUserDatabase } from '@/services/databaseService';
import { getSystemInfo, openExternalUrl } from '@/services/systemService';

export const DEFAULT_BATCH_WINDOW_SECS = 30;
export const CLEAR_ALL_DELAY_MS = 1000;

export interface AutoFolderValues {
  enabled: boolean;
  folderPath: string;
  includeSubdirs: boolean;
}
export interface UploadValues {
  replaceSameNameOnUpload: boolean;
  verifyLocalDuplicatesByChecksum: boolean;
}
interface FolderValidation {
  isValid: boolean;
  validationResult: { valid: boolean; error?: string } | null;
}

/** The hooks and services the page works through. */
export interface SettingsDeps {
  devMode: { isActive: boolean; deactivate(): void };
  user: { id: number | string; nome: string; email: string } | null;
  autoFolder: {
    settings: AutoFolderValues;
    validationState: FolderValidation;
    isLoading: boolean;
    saveSettings(next: AutoFolderValues, options?: { quiet?: boolean }): Promise<boolean>;
    validateFolder(path: string, showToast?: boolean): Promise<boolean>;
  };
  upload: { settings: UploadValues; isLoading: boolean; saveSettings(next: UploadValues): Promise<boolean> };
  advanced: { settings: { batchWindowSecs: number }; isLoading: boolean; saveSettings(next: { batchWindowSecs: number }): Promise<boolean> };
  /** Normalises the entered window and makes it the listener's fetch delay. */
  setListenerDelaySecs(entered: unknown): void;
  clearAllDataAndExit(): Promise<void>;
}

interface SystemInfo {
  os: string;
  os_version: string;
  arch: string;
  hostname: string;
}
interface DatabaseFacts {
  path: string | null;
  directory: string | null;
  exists: boolean;
  dir_exists: boolean;
  size_bytes: number;
  size_mb: number;
}

function DevTag() {
  const { t } = useTranslation();
  return <Badge variant="outline" className="ml-2 border-orange-300 text-orange-700">{t('Modo Dev')}</Badge>;
}

function Switch({ id, label, help, checked, disabled, onChange }: {
  id: string; label: string; help?: string; checked: boolean; disabled?: boolean; onChange(value: boolean): void;
}) {
  return (
    <div className="flex items-start gap-3">
      <Checkbox id={id} checked={checked} disabled={disabled} onCheckedChange={(v) => onChange(v === true)} className="mt-0.5" />
      <div>
        <label htmlFor={id} className="text-sm font-medium">{label}</label>
        {help && <p className="text-xs text-muted-foreground">{help}</p>}
      </div>
    </div>
  );
}

function Section({ icon, title, tag, children }: { icon: ReactNode; title: string; tag?: boolean; children: ReactNode }) {
  return (
    <Card>
      <CardHeader className="pb-3">
        <CardTitle className="flex items-center gap-2 text-lg">{icon}{title}{tag && <DevTag />}</CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">{children}</CardContent>
    </Card>
  );
}

/** System information, and the database facts of the signed-in user (creating a missing database). */
function useSystemFacts(user: SettingsDeps['user']) {
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [db, setDb] = useState<DatabaseFacts | null>(null);
  const [loading, setLoading] = useState(true);
  const id = user ? String(user.id) : null;
  const name = user?.nome;
  const email = user?.email;
  useEffect(() => {
    let live = true;
    setLoading(true);
    void (async () => {
      try {
        const sys = await getSystemInfo<SystemInfo>();
        if (live) setInfo(sys);
      } catch (e) {
        console.error('[Settings] erro ao ler informações do sistema:', e);
      }
      if (id) {
        try {
          let facts = await getDatabasePath<DatabaseFacts>(id);
          if (facts && !facts.exists) {
            try {
              await initUserDatabase({ userId: id, userName: name ?? '', userEmail: email ?? '' });
              facts = await getDatabasePath<DatabaseFacts>(id);
            } catch (e) {
              console.error('[Settings] erro ao criar o banco de dados:', e);
            }
          }
          if (live) setDb(facts);
        } catch (e) {
          console.error('[Settings] erro ao ler o banco de dados:', e);
        }
      }
      if (live) setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [id, name, email]);
  return { info, db, loading };
}

export function SettingsView({ deps }: { deps: SettingsDeps }) {
  const { t } = useTranslation();
  const { devMode, user, autoFolder, upload, advanced } = deps;
  const [notificationsOn, setNotificationsOn] = useState(readNotificationsOn);
  const [switches, setSwitches] = useState<NotificationSwitches>(readNotificationSwitches);
  const [kindsOpen, setKindsOpen] = useState(false);
  const [folder, setFolder] = useState<AutoFolderValues>(autoFolder.settings);
  const [uploadValues, setUploadValues] = useState<UploadValues>(upload.settings);
  const [windowText, setWindowText] = useState(String(advanced.settings.batchWindowSecs));
  const [validation, setValidation] = useState<FolderValidation | null>(null);
  const facts = useSystemFacts(user);

  useEffect(() => {
    if (!autoFolder.isLoading) setFolder(autoFolder.settings);
  }, [autoFolder.isLoading, autoFolder.settings]);
  useEffect(() => {
    if (!upload.isLoading) setUploadValues(upload.settings);
  }, [upload.isLoading, upload.settings]);
  useEffect(() => {
    if (!advanced.isLoading) setWindowText(String(advanced.settings.batchWindowSecs));
  }, [advanced.isLoading, advanced.settings]);

  const changeLanguage = async (code: string) => {
    if (!isSupportedLocale(code)) return;
    try {
      await persistLocale(code);
      toast.success(t('Idioma atualizado'));
    } catch (e) {
      console.error('[Settings] erro ao atualizar idioma:', e);
      toast.error(t('Erro ao atualizar idioma'));
    }
  };

  const changeNotificationsOn = (on: boolean) => {
    setNotificationsOn(on);
    writeNotificationsOn(on);
  };

  const pickFolder = async () => {
    try {
      const chosen = await open({ directory: true, multiple: false, title: t('Selecionar pasta padrão para monitoramento') });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      setFolder((f) => ({ ...f, folderPath: path }));
      await autoFolder.validateFolder(path, true);
    } catch (e) {
      console.error('[Settings] erro ao selecionar pasta:', e);
      toast.error(t('Erro ao selecionar pasta'));
    }
  };
  useEffect(() => {
    setValidation(autoFolder.validationState.validationResult ? autoFolder.validationState : null);
  }, [autoFolder.validationState]);

  // The entered window: an emptied field counts as 0.
  const enteredWindow = () => (windowText.trim() === '' ? 0 : Number(windowText));

  const save = async () => {
    try {
      writeNotificationsOn(notificationsOn);
      writeNotificationSwitches(switches);
      if (!(await autoFolder.saveSettings(folder, { quiet: true }))) return;
      if (!(await upload.saveSettings(uploadValues))) return;
      if (devMode.isActive) {
        if (!(await advanced.saveSettings({ batchWindowSecs: enteredWindow() }))) return;
        deps.setListenerDelaySecs(enteredWindow());
      }
      toast.success(t('Configurações salvas com sucesso!'));
    } catch (e) {
      console.error('[Settings] erro ao salvar configurações:', e);
      toast.error(t('Erro ao salvar configurações'));
    }
  };

  const restore = async () => {
    const yes = await ask(t('Deseja restaurar todas as configurações para os valores padrão?'), {
      title: t('Restaurar Configurações'), kind: 'info', okLabel: t('Restaurar'), cancelLabel: t('Cancelar'),
    });
    if (!yes) return;
    try {
      const defaults = defaultNotificationSwitches();
      setNotificationsOn(true);
      setSwitches(defaults);
      writeNotificationsOn(true);
      writeNotificationSwitches(defaults);
      const folderDefaults = { enabled: false, folderPath: '', includeSubdirs: true };
      setFolder(folderDefaults);
      await autoFolder.saveSettings(folderDefaults, { quiet: true });
      const uploadDefaults = { replaceSameNameOnUpload: false, verifyLocalDuplicatesByChecksum: false };
      setUploadValues(uploadDefaults);
      await upload.saveSettings(uploadDefaults);
      if (devMode.isActive) {
        setWindowText(String(DEFAULT_BATCH_WINDOW_SECS));
        if (!(await advanced.saveSettings({ batchWindowSecs: DEFAULT_BATCH_WINDOW_SECS }))) return;
        deps.setListenerDelaySecs(DEFAULT_BATCH_WINDOW_SECS);
      }
      toast.success(t('Configurações restauradas para o padrão'), { duration: 5000 });
    } catch (e) {
      console.error('[Settings] erro ao resetar configurações:', e);
      toast.error(t('Erro ao resetar configurações'));
    }
  };

  const clearAll = async () => {
    // i18n-dynamic: the warning's lines are marked
    const yes = await ask(clearAllText((k) => t(k)), {
      title: t('Limpar Todos os Dados'), kind: 'warning', okLabel: t('Sim, Limpar Tudo'), cancelLabel: t('Cancelar'),
    });
    if (!yes) return;
    toast.success(t('Limpando dados... O aplicativo será encerrado.'), { duration: 1500 });
    setTimeout(() => {
      deps.clearAllDataAndExit().catch((e: unknown) => {
        // the clearing's own failures already carry the heading
        const detail = getErrorMessage(e, t('Erro desconhecido')).replace(/^Erro ao limpar dados: /, '');
        toast.error(t('Erro ao limpar dados: {{detail}}', { detail }));
      });
    }, CLEAR_ALL_DELAY_MS);
  };

  const openUrl = openExternalUrl;
  const copyPath = async () => {
    await navigator.clipboard.writeText(facts.db?.path ?? '');
    toast.success(t('Caminho copiado!'));
  };
  const openDirectory = async () => {
    try {
      await openUrl(facts.db?.directory ?? '');
      toast.success(t('Abrindo pasta...'));
    } catch (e) {
      console.error('[Settings] erro ao abrir pasta:', e);
      toast.error(t('Erro ao abrir pasta'));
    }
  };

  const busyFolder = autoFolder.isLoading;
  const busyUpload = upload.isLoading;
  const kindSwitches = NOTIFICATION_SWITCHES.slice(0, KIND_SWITCH_COUNT);
  const extraSwitches = NOTIFICATION_SWITCHES.slice(KIND_SWITCH_COUNT);
  const validationError = validation?.validationResult?.error;

  return (
    <div className="flex flex-col">
      {devMode.isActive && (
        <div className="flex items-center justify-between gap-4 border-b border-orange-200 bg-orange-50 px-6 py-2 text-sm">
          <div className="flex items-center gap-2">
            <Bug className="h-4 w-4 text-orange-600" />
            <span className="font-semibold text-orange-800">{t('🔧 Modo Desenvolvedor Ativo')}</span>
            <span className="text-orange-700">{t('Recursos avançados de debug e monitoramento habilitados')}</span>
          </div>
          <Button size="sm" variant="outline" onClick={() => devMode.deactivate()}>{t('Desativar')}</Button>
        </div>
      )}
      <main className="mx-auto flex w-full max-w-3xl flex-col gap-6 px-6 py-6">
        <div>
          <h1 className="text-2xl font-semibold">{t('Configurações')}</h1>
          <p className="text-muted-foreground">{t('Ajuste as preferências do aplicativo')}</p>
        </div>

        <Section icon={<Monitor className="h-5 w-5" />} title={t('Idioma')}>
          <p className="text-sm text-muted-foreground">{t('Idioma usado em toda a interface, mensagens do tray e notificações do sistema.')}</p>
          <label className="flex flex-col gap-1 text-sm font-medium">
            {t('Idioma do aplicativo')}
            <select className="h-10 rounded-md border bg-background px-3" value={currentLocale()}
              onChange={(e) => void changeLanguage(e.target.value)}>
              {LANGUAGE_OPTIONS.map((o) => <option key={o.code} value={o.code}>{o.label}</option>)}
            </select>
          </label>
        </Section>

        <Section icon={<FolderOpen className="h-5 w-5" />} title={t('Pasta Pré-Selecionada Automática')}>
          <Switch id="auto-folder-enabled" label={t('Habilitar configuração automática de pasta')}
            help={t('Ao clicar "Configurar", aplicar automaticamente esta pasta')} checked={folder.enabled} disabled={busyFolder}
            onChange={(enabled) => setFolder((f) => ({ ...f, enabled }))} />
          {folder.enabled && (
            <div className="flex flex-col gap-3 rounded-md border p-4">
              <label htmlFor="auto-folder-path" className="text-sm font-medium">{t('Pasta Padrão')}</label>
              <div className="flex gap-2">
                <Input id="auto-folder-path" readOnly value={folder.folderPath} placeholder={t('Nenhuma pasta selecionada')} />
                <Button variant="outline" onClick={() => void pickFolder()}>{t('Selecionar')}</Button>
              </div>
              {folder.folderPath && validation && (
                validation.isValid ? (
                  <p className="flex items-center gap-1 text-sm text-green-700"><CheckCircle2 className="h-4 w-4" />{t('Pasta válida e acessível')}</p>
                ) : (
                  <p className="flex items-center gap-1 text-sm text-red-600"><XCircle className="h-4 w-4" />{validationError ? t(validationError) : t('Erro desconhecido') /* i18n-dynamic: the check's own text */}</p>
                )
              )}
              <Switch id="auto-folder-subdirs" label={t('Incluir subpastas recursivamente')}
                help={t('Quando aplicado, monitora todas as subpastas dentro da pasta selecionada')} checked={folder.includeSubdirs}
                disabled={busyFolder} onChange={(includeSubdirs) => setFolder((f) => ({ ...f, includeSubdirs }))} />
              <div className="rounded-md bg-blue-50 p-3 text-sm text-blue-900">
                <p className="font-medium">{t('Como funciona:')}</p>
                <ul className="list-disc pl-5">
                  <li>{t('Pasta raiz para todos os álbuns/eventos')}</li>
                  <li>{t('Aplica sem abrir seletor ao clicar "Configurar"')}</li>
                </ul>
              </div>
            </div>
          )}
        </Section>

        <Section icon={<FileText className="h-5 w-5" />} title={t('Upload de Arquivos')}>
          <h3 className="text-sm font-semibold">{t('Comportamento')}</h3>
          <Switch id="upload-replace" label={t('Substituir fotos com mesmo nome no envio')} disabled={busyUpload}
            help={t('Quando ativado, fotos/vídeos com o mesmo nome no mesmo álbum/evento podem ser substituídos. Se existir o mesmo nome em pastas diferentes, a API não diferencia subpastas e o último enviado pode prevalecer apagando os anteriores mesmo que estejam em outras pastas.')}
            checked={uploadValues.replaceSameNameOnUpload} onChange={(v) => setUploadValues((u) => ({ ...u, replaceSameNameOnUpload: v }))} />
          <Switch id="upload-dedupe" label={t('Verificar fotos duplicadas (checksum local)')} disabled={busyUpload}
            help={t('Quando ativado, arquivos duplicados na sua máquina (mesmo conteúdo, nomes diferentes) serão detectados durante o monitoramento e os próximos serão ignorados. Pode aumentar uso de disco/CPU em grandes volumes.')}
            checked={uploadValues.verifyLocalDuplicatesByChecksum} onChange={(v) => setUploadValues((u) => ({ ...u, verifyLocalDuplicatesByChecksum: v }))} />
          <div className="flex items-start justify-between gap-4">
            <Switch id="notifications-on" label={t('Notificações')} help={t('Receber notificações sobre o progresso de uploads e erros')}
              checked={notificationsOn} onChange={changeNotificationsOn} />
            <Button variant="outline" size="sm" onClick={() => setKindsOpen((o) => !o)}>{kindsOpen ? t('Ocultar') : t('Configurar')}</Button>
          </div>
          {kindsOpen && notificationsOn && (
            <div className="flex flex-col gap-3 rounded-md border p-4">
              <h4 className="text-sm font-semibold">{t('Tipos de Notificação')}</h4>
              <div className="grid grid-cols-2 gap-3">
                {kindSwitches.map((s) => (
                  <Switch key={s.key} id={`kind-${s.key}`} label={t(s.label) /* i18n-dynamic: the switch tables mark their labels */} checked={switches[s.key]}
                    onChange={(v) => setSwitches((all) => ({ ...all, [s.key]: v }))} />
                ))}
              </div>
              <h4 className="text-sm font-semibold">{t('Preferências Adicionais')}</h4>
              {extraSwitches.map((s) => (
                <Switch key={s.key} id={`kind-${s.key}`} label={t(s.label) /* i18n-dynamic: the switch tables mark their labels */} checked={switches[s.key]}
                  onChange={(v) => setSwitches((all) => ({ ...all, [s.key]: v }))} />
              ))}
            </div>
          )}
        </Section>

        {devMode.isActive && (
          <Section icon={<Bug className="h-5 w-5" />} title={t('Avançada')} tag>
            <h3 className="text-sm font-semibold">{t('Notificações')}</h3>
            <label htmlFor="batch-window" className="text-sm font-medium">{t('Janela de agrupamento')}</label>
            <p className="text-xs text-muted-foreground">{t('Tempo para consolidar eventos antes de criar uma notificação.')}</p>
            <div className="flex items-center gap-2">
              <Input id="batch-window" type="number" min={5} max={300} step={1} className="w-28" value={windowText}
                disabled={advanced.isLoading} onChange={(e) => setWindowText(e.target.value)} />
              <span>s</span>
            </div>
            <p className="text-xs text-muted-foreground">{t('Aceita valores entre {{min}}s e {{max}}s. Padrão: {{def}}s.', { min: 5, max: 300, def: 30 })}</p>
          </Section>
        )}

        <div className="flex flex-wrap justify-end gap-2">
          <Button variant="outline" onClick={() => void restore()}>{t('Restaurar Padrão')}</Button>
          <Button variant="destructive" onClick={() => void clearAll()}>{t('Limpar Todos os Dados')}</Button>
          <Button onClick={() => void save()}>{t('Salvar Configurações')}</Button>
        </div>

        <Section icon={<HelpCircle className="h-5 w-5" />} title={t('Ajuda e Suporte')}>
          <p className="text-sm">{t('Precisa de ajuda? Entre em contato conosco.')}</p>
          <div>
            <Button variant="outline" onClick={() => void openUrl(SUPPORT_URL).catch((e) => console.error('[Settings] erro ao abrir link:', e))}>
              {t('Preciso de suporte')}
            </Button>
          </div>
        </Section>

        <Section icon={<Info className="h-5 w-5" />} title={t('Informações do Sistema')}>
          {facts.loading && <p className="text-sm text-muted-foreground">{t('Carregando informações...')}</p>}
          <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
            <dt className="text-muted-foreground">{t('Versão:')}</dt><dd>{APP_VERSION}</dd>
            <dt className="text-muted-foreground">{t('Plataforma:')}</dt><dd>{platformLabel(facts.info?.os)}</dd>
            <dt className="text-muted-foreground">{t('Arquitetura:')}</dt><dd>{facts.info?.arch || 'N/A'}</dd>
            <dt className="text-muted-foreground">{t('Usuário:')}</dt><dd>{user?.email ?? ''}</dd>
          </dl>
        </Section>

        {devMode.isActive && (
          <Section icon={<Bug className="h-5 w-5" />} title={t('Ferramentas de Debug')} tag>
            <Link to="/system-logs" className="block rounded-md border p-4 hover:bg-muted/50">
              <p className="font-medium">{t('Logs do Sistema')}</p>
              <p className="text-sm text-muted-foreground">{t('Visualizar logs internos para debugging e diagnostico')}</p>
            </Link>
          </Section>
        )}

        {devMode.isActive && !facts.loading && facts.db && (
          <Section icon={<Database className="h-5 w-5" />} title={t('Banco de Dados SQLite')} tag>
            {facts.db.exists ? (
              <div className="rounded-md border border-green-200 bg-green-50 p-3 text-sm text-green-800">
                {t('Banco Criado')} · {Number(facts.db.size_mb ?? 0).toFixed(2)} MB
              </div>
            ) : (
              <div className="rounded-md border border-yellow-200 bg-yellow-50 p-3 text-sm text-yellow-800">{t('Banco Nao Criado')}</div>
            )}
            <div className="flex flex-col gap-1 text-sm">
              <div className="flex items-center gap-2">
                <span className="text-muted-foreground">{t('Caminho:')}</span>
                <Button variant="outline" size="sm" onClick={() => void copyPath()}>{t('Copiar')}</Button>
              </div>
              <code className="break-all rounded bg-muted p-2 text-xs">{facts.db.path ?? ''}</code>
              <div className="flex items-center gap-2">
                <span className="text-muted-foreground">{t('Diretorio:')}</span>
                <Button variant="outline" size="sm" onClick={() => void openDirectory()}>{t('Abrir Pasta')}</Button>
              </div>
              <code className="break-all rounded bg-muted p-2 text-xs">{facts.db.directory ?? ''}</code>
            </div>
            {facts.db.exists ? (
              <p className="text-xs text-muted-foreground">
                {t('Voce pode abrir o arquivo com')}{' '}
                <a href={DB_BROWSER_URL} target="_blank" rel="noreferrer" className="underline">DB Browser for SQLite</a>{' '}
                {t('para inspecionar os dados.')}
              </p>
            ) : (
              <p className="text-xs text-muted-foreground">{t('O banco sera criado automaticamente ao executar o app pela primeira vez.')}</p>
            )}
          </Section>
        )}
      </main>
    </div>
  );
}
