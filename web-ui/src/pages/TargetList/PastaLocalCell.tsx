import { FolderOpen } from 'lucide-react';
import type { MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import type { TargetType } from '@/types/target';

export interface PastaLocalCellProps {
  targetType: TargetType;
  targetId: string;
  targetHashId: string;
  targetTitle: string;
  onConfigureClick: () => void;
}

/** The local folder mapped to a target; without a folder it offers to configure one. */
export function PastaLocalCell({ onConfigureClick }: PastaLocalCellProps) {
  const { t } = useTranslation();
  const configure = (e: MouseEvent) => {
    e.stopPropagation();
    onConfigureClick();
  };
  return (
    <div className="flex flex-col items-start gap-1">
      <span className="text-xs text-gray-500">{t('Não configurado')}</span>
      <Button variant="outline" size="sm" className="h-7 px-2 text-xs" onClick={configure}>
        <FolderOpen aria-hidden />
        {t('Configurar')}
      </Button>
    </div>
  );
}
