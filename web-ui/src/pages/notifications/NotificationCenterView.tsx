import { BellOff, ChevronDown, ChevronRight, Folder, Loader2, X } from 'lucide-react';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Badge } from '@/components/ui/Badge';
import { Button } from '@/components/ui/Button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/Card';
import { Input } from '@/components/ui/Input';
import { ask } from '@/lib/shell';
import { NotificationDetailsPopup } from './NotificationDetailsPopup';
import {
  filterNotifications,
  groupByTarget,
  KIND_BADGES,
  KIND_CHIPS,
  kindCounts,
  type ShownNotification,
} from './notificationView';
import { NotificationRow, useShownTexts, type NotificationCenterStore } from './NotificationRow';
import { useAnyNotificationStored, useFullTextSearch } from './notificationSearch';

const errorText = (e: unknown): string | undefined =>
  typeof e === 'string' ? e : ((e as { message?: unknown })?.message as string | undefined);

export interface NotificationCenterViewProps {
  store: NotificationCenterStore;
  /** A full reload of the interface at a route. */
  reloadAt?(path: string): void;
}

export function NotificationCenterView({ store, reloadAt = (p) => window.location.assign(p) }: NotificationCenterViewProps) {
  const { t, i18n } = useTranslation();
  const [grouped, setGrouped] = useState(false);
  const [onlyUnread, setOnlyUnread] = useState(false);
  const [kinds, setKinds] = useState<string[]>([]);
  const [text, setText] = useState('');
  const [dateFrom, setDateFrom] = useState('');
  const [dateTo, setDateTo] = useState('');
  const [openGroups, setOpenGroups] = useState<Set<string>>(new Set());
  const [details, setDetails] = useState<ShownNotification | null>(null);
  const shownTexts = useShownTexts();
  const { results, searching } = useFullTextSearch(text, i18n.language);

  const all = store.notifications;
  const base = results ?? all;
  const filtered = useMemo(
    () => filterNotifications(base, { onlyUnread, kinds, dateFrom, dateTo, text: results ? '' : text }, shownTexts),
    [base, onlyUnread, kinds, dateFrom, dateTo, text, results, shownTexts],
  );
  const counts = useMemo(() => kindCounts(all), [all]);
  const anyStored = useAnyNotificationStored(all.length, store.isLoading);

  const toggleKind = (type: string) => setKinds((k) => (k.includes(type) ? k.filter((x) => x !== type) : [...k, type]));
  const toggleGroup = (key: string) =>
    setOpenGroups((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const clearAll = async () => {
    const yes = await ask(t('Tem certeza que deseja limpar todas as notificações?'), {
      title: t('Limpar Notificações'), kind: 'warning', okLabel: t('Sim, Limpar'), cancelLabel: t('Cancelar'),
    });
    if (!yes) return;
    try {
      await store.clearAll();
      toast.success(t('Notificações removidas com sucesso'));
    } catch (e) {
      const detail = errorText(e);
      toast.error(detail ? t(detail) : t('Erro ao limpar notificações. Tente novamente.')); // i18n-dynamic: the back end's text
    }
  };

  if (all.length === 0 && !store.isLoading && anyStored === false) {
    return (
      <main className="mx-auto max-w-[1400px] px-6 py-6">
        <Card>
          <CardContent className="flex flex-col items-center gap-3 py-16 text-center">
            <BellOff className="h-12 w-12 text-muted-foreground" />
            <h2 className="text-lg font-semibold">{t('Nenhuma notificação')}</h2>
            <p className="text-muted-foreground">{t('As notificações de upload e monitoramento aparecerão aqui')}</p>
            <div className="flex gap-2">
              <Button onClick={() => reloadAt('/albums')}>{t('Fazer Upload')}</Button>
              <Button variant="outline" onClick={() => reloadAt('/monitorings')}>{t('Configurar Monitoramento')}</Button>
            </div>
          </CardContent>
        </Card>
      </main>
    );
  }

  const rowFor = (n: ShownNotification, compact: boolean) => (
    <NotificationRow key={n.id} n={n} store={store} compact={compact} onOpen={setDetails} />
  );

  return (
    <main className="mx-auto max-w-[1400px] px-6 py-6">
      <Card>
        <CardHeader className="gap-3">
          <div className="flex flex-wrap items-start justify-between gap-3">
            <div>
              <CardTitle className="flex items-center gap-2 text-xl">
                {t('Notificações')}
                {store.unreadCount > 0 && <Badge variant="destructive">{store.unreadCount}</Badge>}
              </CardTitle>
              <CardDescription>
                {store.unreadCount > 0 ? (
                  <span className="text-orange-600">{t('{{count}} não lida(s)', { count: store.unreadCount })}</span>
                ) : (
                  <span className="text-green-600">{t('Todas as notificações foram lidas')}</span>
                )}
                {' • '}
                {t('{{shown}} de {{total}} exibidas', { shown: filtered.length, total: all.length })}
              </CardDescription>
            </div>
            <div className="flex flex-wrap gap-2">
              <Button variant="outline" size="sm" onClick={() => setGrouped((g) => !g)}
                title={grouped ? t('Visualização em lista') : t('Agrupar por álbum/evento')}>
                {grouped ? t('Lista') : t('Agrupar')}
              </Button>
              <Button variant="outline" size="sm" onClick={() => void store.setShowHidden(!store.showHidden)}
                title={store.showHidden ? t('Ocultando tipos desabilitados nas configurações') : t('Mostrando todos os tipos (incluindo desabilitados)')}>
                {store.showHidden ? t('Todas') : t('Habilitadas')}
              </Button>
              <Button variant={onlyUnread ? 'default' : 'outline'} size="sm" onClick={() => setOnlyUnread((u) => !u)}>
                {onlyUnread ? t('Todas') : t('Apenas Não Lidas')}
              </Button>
              {store.unreadCount > 0 && (
                <Button variant="outline" size="sm" onClick={() => void store.markAllAsRead()}>{t('Marcar Todas')}</Button>
              )}
              {all.length > 0 && (
                <Button variant="destructive" size="sm" onClick={() => void clearAll()}>{t('Limpar Tudo')}</Button>
              )}
            </div>
          </div>

          <div className="relative">
            <Input value={text} onChange={(e) => setText(e.target.value)} className="pr-9"
              placeholder={t('Buscar por título, mensagem, arquivo ou álbum/evento... (FTS5)')} />
            <div className="absolute right-2 top-1/2 -translate-y-1/2">
              {searching ? (
                <Loader2 className="h-4 w-4 animate-spin" aria-label={t('Buscando...')} />
              ) : (
                text && (
                  <button type="button" title={t('Limpar busca')} aria-label={t('Limpar busca')} onClick={() => setText('')}>
                    <X className="h-4 w-4" />
                  </button>
                )
              )}
            </div>
          </div>
          {results && (
            <p className="text-xs text-muted-foreground">{t('{{count}} resultado(s) encontrado(s) (busca FTS5)', { count: results.length })}</p>
          )}

          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span className="text-muted-foreground">{t('Tipos:')}</span>
            {KIND_CHIPS.map((chip) => {
              const selected = kinds.includes(chip.type);
              return (
                <button key={chip.type} type="button" aria-pressed={selected} onClick={() => toggleKind(chip.type)}>
                  <Badge variant={selected ? KIND_BADGES[chip.type].variant : 'outline'}>
                    {t(chip.label) /* i18n-dynamic: the chips mark their labels */} ({counts[chip.type] ?? 0})
                  </Badge>
                </button>
              );
            })}
            {kinds.length > 0 && (
              <Button variant="ghost" size="sm" onClick={() => setKinds([])}>{t('Limpar ({{count}})', { count: kinds.length })}</Button>
            )}
          </div>

          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span className="text-muted-foreground">{t('Período:')}</span>
            <Input type="date" className="w-40" aria-label={t('De')} placeholder={t('De')} value={dateFrom} onChange={(e) => setDateFrom(e.target.value)} />
            <span>{t('até')}</span>
            <Input type="date" className="w-40" aria-label={t('Até')} placeholder={t('Até')} value={dateTo} onChange={(e) => setDateTo(e.target.value)} />
            {(dateFrom || dateTo) && (
              <Button variant="ghost" size="sm" onClick={() => { setDateFrom(''); setDateTo(''); }}>{t('Limpar')}</Button>
            )}
          </div>
        </CardHeader>

        <CardContent>
          {store.isLoading ? (
            <p className="py-8 text-center text-muted-foreground">{t('Carregando notificações...')}</p>
          ) : filtered.length === 0 ? (
            <p className="py-8 text-center text-muted-foreground">
              {onlyUnread ? t('Nenhuma notificação não lida') : t('Nenhuma notificação encontrada')}
            </p>
          ) : grouped ? (
            <div className="flex flex-col gap-2">
              {groupByTarget(filtered).map((g) => {
                const isOpen = openGroups.has(g.key);
                return (
                  <section key={g.key} className="rounded-md border">
                    <button type="button" aria-expanded={isOpen} onClick={() => toggleGroup(g.key)}
                      className="flex w-full items-center gap-2 p-3 text-left hover:bg-muted/50">
                      {isOpen ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
                      <Folder className="h-4 w-4" />
                      <span className="font-medium">{g.name ?? t('Sem álbum/evento')}</span>
                      <span className="text-xs text-muted-foreground">
                        {t('{{count}} notificação(ões)', { count: g.items.length })}
                        {g.unread > 0 && ` • ${t('{{count}} não lida(s)', { count: g.unread })}`}
                      </span>
                      <Badge className="ml-auto" variant={g.unread > 0 ? 'default' : 'secondary'}>{g.items.length}</Badge>
                    </button>
                    {isOpen && <ul className="flex flex-col gap-1 p-2">{g.items.map((n) => rowFor(n, true))}</ul>}
                  </section>
                );
              })}
            </div>
          ) : (
            <ul className="flex flex-col gap-2">{filtered.map((n) => rowFor(n, false))}</ul>
          )}
        </CardContent>
      </Card>
      <NotificationDetailsPopup notification={details} open={details !== null} onClose={() => setDetails(null)} lookups={store} />
    </main>
  );
}
