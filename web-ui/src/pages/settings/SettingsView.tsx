import { Bug, CheckCircle2, Database, FileText, FolderOpen, HelpCircle, Info, Monitor, XCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router-dom';
import { Button } from '@/components/ui/Button';
import { Input } from '@/components/ui/Input';
import { APP_VERSION } from '@/config/app';
import { currentLocale } from '@/i18n';
import { DB_BROWSER_URL, KIND_SWITCH_COUNT, LANGUAGE_OPTIONS, NOTIFICATION_SWITCHES, platformLabel, SUPPORT_URL } from './settingsModel';
import type { SettingsDeps } from './settingsDeps';
import { Section, Switch } from './SettingsParts';
import { useSettingsActions } from './useSettingsActions';
import { useSettingsDraft } from './useSettingsDraft';
import { useSystemFacts } from './useSystemFacts';

export function SettingsView({ deps }: { deps: SettingsDeps }) {
  const { t } = useTranslation();
  const { devMode, user, autoFolder, upload, advanced } = deps;
  const facts = useSystemFacts(user);
  const draft = useSettingsDraft(deps);
  const { notificationsOn, switches, setSwitches, kindsOpen, setKindsOpen, folder, setFolder } = draft;
  const { uploadValues, setUploadValues, windowText, setWindowText, validation } = draft;
  const { changeLanguage, changeNotificationsOn, pickFolder, save, restore, clearAll, openUrl, copyPath, openDirectory } = useSettingsActions(
    deps,
    draft,
    facts.db,
    t,
  );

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
