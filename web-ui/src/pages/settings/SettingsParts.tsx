import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui/Badge';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/Card';
import { Checkbox } from '@/components/ui/Checkbox';

function DevTag() {
  const { t } = useTranslation();
  return <Badge variant="outline" className="ml-2 border-orange-300 text-orange-700">{t('Modo Dev')}</Badge>;
}

export function Switch({ id, label, help, checked, disabled, onChange }: {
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

export function Section({ icon, title, tag, children }: { icon: ReactNode; title: string; tag?: boolean; children: ReactNode }) {
  return (
    <Card>
      <CardHeader className="pb-3">
        <CardTitle className="flex items-center gap-2 text-lg">{icon}{title}{tag && <DevTag />}</CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">{children}</CardContent>
    </Card>
  );
}

