import type { Dispatch, ReactNode, SetStateAction } from 'react';
import { useTranslation } from 'react-i18next';
import { DateRangeInput, type Option, RadioGroup, SearchInput, SelectInput } from '@/components/PageDataView';
import { tKey } from '@/i18n/keys';
import { QUEUE_STATUS_OPTIONS, toggleQueueStatus } from '@/lib/queueStatusFilters';
import type { QueuePanelState } from '@/lib/uploadsQuery';

const SIZE_OPTIONS: Option[] = [
  { value: '', label: tKey('Todos') },
  { value: 'small', label: '< 1MB' },
  { value: 'medium', label: '1-10MB' },
  { value: 'large', label: '10-100MB' },
  { value: 'xlarge', label: '> 100MB' },
];
const MEDIA_OPTIONS: Option[] = [
  { value: '', label: tKey('Todos') },
  { value: 'photo', label: tKey('Foto') },
  { value: 'video', label: tKey('Vídeo') },
];
const ORIGIN_OPTIONS: Option[] = [
  { value: 'all', label: tKey('Todos') },
  { value: 'manual', label: tKey('Manual') },
  { value: 'monitoring', label: tKey('Monitoramento') },
];

/** The queue filter panel's fields, in their order; `afterStatus` goes between status and dates. */
// i18n-dynamic: the status labels are keys, marked in QUEUE_STATUS_OPTIONS
export function QueueFilterFields({
  panel,
  setPanel,
  afterStatus,
}: {
  panel: QueuePanelState;
  setPanel: Dispatch<SetStateAction<QueuePanelState>>;
  afterStatus?: ReactNode;
}) {
  const { t } = useTranslation();
  return (
    <>
      <SearchInput
        label="Buscar por arquivo"
        placeholder="Buscar por nome do arquivo..."
        value={panel.search}
        onChange={(search) => setPanel((p) => ({ ...p, search }))}
      />
      <fieldset>
        <legend className="mb-1 block text-xs font-medium uppercase tracking-wide text-muted-foreground">{t('Status')}</legend>
        <div className="flex flex-wrap gap-x-3 gap-y-1">
          {QUEUE_STATUS_OPTIONS.map((o) => (
            <label key={o.value} className="flex items-center gap-1.5 text-sm">
              <input
                type="checkbox"
                className="h-4 w-4 accent-brand"
                checked={panel.statuses.includes(o.value)}
                onChange={() => setPanel((p) => ({ ...p, statuses: toggleQueueStatus(p.statuses, o.value) }))}
              />
              {t(o.label)}
            </label>
          ))}
        </div>
      </fieldset>
      {afterStatus}
      <DateRangeInput
        label="Data de Criação"
        dateFrom={panel.dateFrom}
        dateTo={panel.dateTo}
        onDateFromChange={(dateFrom) => setPanel((p) => ({ ...p, dateFrom }))}
        onDateToChange={(dateTo) => setPanel((p) => ({ ...p, dateTo }))}
      />
      <SelectInput
        label="Tamanho"
        value={panel.sizeClass}
        options={SIZE_OPTIONS}
        onChange={(v) => setPanel((p) => ({ ...p, sizeClass: v as QueuePanelState['sizeClass'] }))}
      />
      <SelectInput
        label="Tipo de Mídia"
        value={panel.mediaType}
        options={MEDIA_OPTIONS}
        onChange={(v) => setPanel((p) => ({ ...p, mediaType: v as QueuePanelState['mediaType'] }))}
      />
      <RadioGroup
        label="Origem"
        value={panel.origin}
        options={ORIGIN_OPTIONS}
        onChange={(v) => setPanel((p) => ({ ...p, origin: v as QueuePanelState['origin'] }))}
      />
    </>
  );
}
