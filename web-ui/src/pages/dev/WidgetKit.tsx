import { Inbox } from 'lucide-react';
import { useMemo, useState, type ReactNode } from 'react';
import { DataTable, type DataTableColumn } from '@/components/DataTable';
import {
  DateRangeInput,
  EmptyState,
  ErrorMessage,
  FilterPanel,
  FilterToggleButton,
  PageDataHeader,
  RadioGroup,
  RefreshButton,
  SearchInput,
  SelectInput,
} from '@/components/PageDataView';
import { PaginationFooter, TableContainer, TableHeaderCell } from '@/components/PageDataTable';
import { SortableTableHeader, type SortState } from '@/components/SortableTableHeader';
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  AlertDialogTrigger,
} from '@/components/ui/AlertDialog';
import { Badge } from '@/components/ui/Badge';
import { Button } from '@/components/ui/Button';
import { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from '@/components/ui/Card';
import { Checkbox } from '@/components/ui/Checkbox';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from '@/components/ui/Dialog';
import { Input } from '@/components/ui/Input';
import { Label } from '@/components/ui/Label';
import { PasswordInput } from '@/components/ui/PasswordInput';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/Tabs';
import { VirtualizedList } from '@/components/VirtualizedList';

// Every widget of the kit in its usual states, on one page, for browser tests and a look by eye.
// Only builds made with VITE_WIDGET_KIT=1 carry it.

interface Upload {
  id: number;
  file: string;
  folder: string;
  size: string;
  status: 'done' | 'uploading' | 'failed';
}

const uploads: Upload[] = [
  { id: 1, file: 'casamento_0412.jpg', folder: 'Cerimônia', size: '8,4 MB', status: 'done' },
  { id: 2, file: 'casamento_0413.jpg', folder: 'Cerimônia', size: '8,1 MB', status: 'uploading' },
  { id: 3, file: 'festa_teaser.mp4', folder: 'Vídeos', size: '412 MB', status: 'failed' },
  { id: 4, file: 'retrato_noiva_07.jpg', folder: 'Making of', size: '11,2 MB', status: 'done' },
];

const statusBadge = {
  done: <Badge variant="secondary">Enviado</Badge>,
  uploading: <Badge>Enviando</Badge>,
  failed: <Badge variant="destructive">Falhou</Badge>,
};

const columns: DataTableColumn<Upload>[] = [
  { key: 'file', label: 'Arquivo', render: (u) => <span className="font-medium">{u.file}</span> },
  { key: 'folder', label: 'Pasta', render: (u) => u.folder },
  { key: 'size', label: 'Tamanho', render: (u) => u.size, className: 'tabular-nums' },
  { key: 'status', label: 'Status', render: (u) => statusBadge[u.status] },
];

const photos = Array.from({ length: 2000 }, (_, i) => `DSC_${String(i + 1).padStart(4, '0')}.NEF`);

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-3">
      <h2 className="text-sm font-semibold uppercase tracking-wide text-muted-foreground">{title}</h2>
      {children}
    </section>
  );
}

// "?open=dialog" or "?open=alert" shows that modal at once, for a look at it.
const opened = new URLSearchParams(window.location.search).get('open');

export default function WidgetKit() {
  const [showFilters, setShowFilters] = useState(true);
  const [search, setSearch] = useState('casamento');
  const [status, setStatus] = useState('all');
  const [level, setLevel] = useState('error');
  const [from, setFrom] = useState('2026-12-01');
  const [to, setTo] = useState('');
  const [page, setPage] = useState(5);
  const [sort, setSort] = useState<SortState>({ field: 'size', direction: 'DESC' });
  const [subfolders, setSubfolders] = useState(true);
  const renderPhoto = useMemo(
    () => (name: string, index: number) => (
      <div className="flex h-full items-center justify-between border-b px-3 text-sm">
        <span>{name}</span>
        <span className="text-muted-foreground">#{index + 1}</span>
      </div>
    ),
    [],
  );

  return (
    <main className="mx-auto max-w-[1400px] space-y-10 bg-background p-8">
      <Section title="Página de dados">
        <PageDataHeader title="Fila de Upload" subtitle="Todos os envios de todos os álbuns">
          <FilterToggleButton onClick={() => setShowFilters((v) => !v)} activeFiltersCount={2} />
          <RefreshButton onClick={() => {}} isLoading={false} />
          <RefreshButton onClick={() => {}} isLoading />
        </PageDataHeader>
        {showFilters && (
          <FilterPanel onApply={() => {}} onClear={() => setSearch('')}>
            <SearchInput value={search} onChange={setSearch} label="Buscar" placeholder="Nome do arquivo" />
            <SelectInput
              value={status}
              onChange={setStatus}
              label="Status"
              options={[
                { value: 'all', label: 'Todos' },
                { value: 'failed', label: 'Falhou' },
              ]}
            />
            <DateRangeInput dateFrom={from} dateTo={to} onDateFromChange={setFrom} onDateToChange={setTo} label="Período" />
            <RadioGroup
              value={level}
              onChange={setLevel}
              label="Nível"
              options={[
                { value: 'all', label: 'Todos' },
                { value: 'warning', label: 'Aviso' },
                { value: 'error', label: 'Erro' },
              ]}
            />
          </FilterPanel>
        )}
        <TableContainer>
          <thead className="bg-muted/50">
            <tr className="border-b">
              <SortableTableHeader label="Arquivo" sortKey="file" currentSort={sort} onSort={(field, direction) => setSort({ field, direction })} />
              <SortableTableHeader label="Tamanho" sortKey="size" currentSort={sort} onSort={(field, direction) => setSort({ field, direction })} />
              <TableHeaderCell>Status</TableHeaderCell>
            </tr>
          </thead>
          <tbody>
            {uploads.slice(0, 3).map((u) => (
              <tr key={u.id} className="border-b last:border-b-0">
                <td className="px-4 py-3">{u.file}</td>
                <td className="px-4 py-3 tabular-nums">{u.size}</td>
                <td className="px-4 py-3">{statusBadge[u.status]}</td>
              </tr>
            ))}
          </tbody>
        </TableContainer>
        <PaginationFooter isLoading={false} hasItems currentPage={page} totalPages={10} total={487} perPage={50} onPageChange={setPage} />
      </Section>

      <Section title="Tabela paginada">
        <DataTable
          data={uploads}
          columns={columns}
          keyExtractor={(u) => u.id}
          onRowClick={() => {}}
          rowClassName={(u) => (u.status === 'failed' ? 'bg-red-50/60' : undefined)}
          pagination={{ current_page: 2, last_page: 4, total: 90, per_page: 24 }}
        />
      </Section>

      <Section title="Estados da tabela">
        <div className="grid gap-4 md:grid-cols-2">
          <Card>
            <DataTable data={uploads} columns={columns} keyExtractor={(u) => u.id} loading />
          </Card>
          <DataTable data={[]} columns={columns} keyExtractor={(u) => u.id} emptyMessage="Nenhum álbum encontrado" />
          <Card>
            <DataTable data={uploads} columns={columns} keyExtractor={(u) => u.id} error={{ message: 'Network Error' }} onRetry={() => {}} />
          </Card>
          <Card>
            <DataTable data={uploads} columns={columns} keyExtractor={(u) => u.id} error={{ message: 'Erro 500 no servidor' }} onRetry={() => {}} />
          </Card>
        </div>
        <div className="grid items-start gap-4 md:grid-cols-2">
          <ErrorMessage type="logs" error="database is locked" />
          <Card>
            <EmptyState icon={<Inbox />} message="Nenhum item encontrado" hasFilters onClearFilters={() => {}} />
          </Card>
        </div>
      </Section>

      <Section title="Lista virtualizada">
        <Card className="overflow-hidden">
          <VirtualizedList items={photos} renderItem={renderPhoto} estimateSize={40} />
        </Card>
      </Section>

      <Section title="Primitivos">
        <div className="flex flex-wrap items-center gap-3">
          <Button>Enviar fotos</Button>
          <Button variant="destructive">Excluir</Button>
          <Button variant="outline">Cancelar</Button>
          <Button variant="secondary">Pausar</Button>
          <Button variant="ghost">Detalhes</Button>
          <Button variant="link">Abrir no site</Button>
          <Button size="sm">Pequeno</Button>
          <Button size="lg">Grande</Button>
          <Button disabled>Desativado</Button>
          <Button asChild variant="outline">
            <a href="#albums">Link com aparência de botão</a>
          </Button>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          <Badge>Online</Badge>
          <Badge variant="secondary">Rascunho</Badge>
          <Badge variant="destructive">Erro</Badge>
          <Badge variant="outline">Privado</Badge>
        </div>
        <div className="grid gap-6 md:grid-cols-2">
          <Card>
            <CardHeader>
              <CardTitle>Entrar</CardTitle>
              <CardDescription>Use sua conta para enviar fotos</CardDescription>
            </CardHeader>
            <CardContent className="space-y-4">
              <div className="space-y-2">
                <Label htmlFor="kit-email">Email</Label>
                <Input id="kit-email" type="email" placeholder="voce@exemplo.com" />
              </div>
              <div className="space-y-2">
                <Label htmlFor="kit-password">Senha</Label>
                <PasswordInput id="kit-password" placeholder="••••••••" defaultValue="segredo" />
              </div>
              <div className="flex items-center gap-2">
                <Checkbox id="kit-sub" checked={subfolders} onCheckedChange={(v) => setSubfolders(v === true)} />
                <Label htmlFor="kit-sub">Incluir subpastas</Label>
              </div>
              <div className="flex items-center gap-2">
                <Checkbox id="kit-off" disabled />
                <Label htmlFor="kit-off">Desativado</Label>
              </div>
            </CardContent>
            <CardFooter className="gap-2">
              <Dialog defaultOpen={opened === 'dialog'}>
                <DialogTrigger asChild>
                  <Button variant="outline">Abrir diálogo</Button>
                </DialogTrigger>
                <DialogContent>
                  <DialogHeader>
                    <DialogTitle>Detalhes do envio</DialogTitle>
                    <DialogDescription>casamento_0412.jpg foi enviado para Cerimônia.</DialogDescription>
                  </DialogHeader>
                </DialogContent>
              </Dialog>
              <AlertDialog defaultOpen={opened === 'alert'}>
                <AlertDialogTrigger asChild>
                  <Button variant="destructive">Limpar fila</Button>
                </AlertDialogTrigger>
                <AlertDialogContent>
                  <AlertDialogHeader>
                    <AlertDialogTitle>Limpar a fila?</AlertDialogTitle>
                    <AlertDialogDescription>Os envios concluídos e com falha saem da lista.</AlertDialogDescription>
                  </AlertDialogHeader>
                  <AlertDialogFooter>
                    <AlertDialogCancel>Cancelar</AlertDialogCancel>
                    <AlertDialogAction>Limpar</AlertDialogAction>
                  </AlertDialogFooter>
                </AlertDialogContent>
              </AlertDialog>
            </CardFooter>
          </Card>
          <Card>
            <CardHeader>
              <CardTitle>Abas</CardTitle>
            </CardHeader>
            <CardContent>
              <Tabs defaultValue="queue">
                <TabsList>
                  <TabsTrigger value="monitoring">Monitoramento</TabsTrigger>
                  <TabsTrigger value="upload">Upload Manual</TabsTrigger>
                  <TabsTrigger value="queue">Fila</TabsTrigger>
                  <TabsTrigger value="logs">Logs</TabsTrigger>
                </TabsList>
                <TabsContent value="monitoring">A pasta local é monitorada.</TabsContent>
                <TabsContent value="upload">Arraste fotos aqui.</TabsContent>
                <TabsContent value="queue">3 arquivos na fila, 1 com falha.</TabsContent>
                <TabsContent value="logs">Nenhum registro.</TabsContent>
              </Tabs>
            </CardContent>
          </Card>
        </div>
      </Section>
    </main>
  );
}
