import { fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DataTable, type DataTableColumn, type DataTableProps } from '@/components/DataTable';
import i18n from '@/i18n';

interface Row {
  id: number;
  name: string;
}

const rows: Row[] = [
  { id: 1, name: 'IMG_0001.jpg' },
  { id: 2, name: 'IMG_0002.jpg' },
];
const columns: DataTableColumn<Row>[] = [
  { key: 'name', label: 'Arquivo', render: (r) => r.name },
  { key: 'id', label: 'Código', render: (r) => `#${r.id}`, className: 'text-right' },
];

function draw(props: Partial<DataTableProps<Row>> = {}) {
  return render(<DataTable data={rows} columns={columns} keyExtractor={(r) => r.id} {...props} />);
}

// jsdom reports an English browser; the keys are Portuguese.
beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

describe('data table states', () => {
  // Each state hides every later one: loading, then error, then no rows, then the rows.
  it.each<[string, Partial<DataTableProps<Row>>, string[], string[]]>([
    ['loading wins over an error and rows', { loading: true, error: { message: 'falhou' } }, ['Carregando...'], ['Erro ao carregar dados', 'IMG_0001.jpg']],
    ['an error wins over rows', { error: { message: 'Falha 500' } }, ['Erro ao carregar dados', 'Falha 500'], ['IMG_0001.jpg', 'Sem Conexão com a Internet']],
    ['an error without a message', { error: {} }, ['Erro ao carregar dados', 'Erro desconhecido'], []],
    ['an error wins over no rows', { data: [], error: { message: 'x' } }, ['Erro ao carregar dados'], ['Nenhum item encontrado']],
    ['no rows with the default text', { data: [] }, ['Nenhum item encontrado'], ['Arquivo']],
    ['no rows with its own text', { data: [], emptyMessage: 'Nenhum álbum encontrado' }, ['Nenhum álbum encontrado'], ['Nenhum item encontrado']],
    ['rows', {}, ['Arquivo', 'Código', 'IMG_0001.jpg', '#2'], ['Carregando...', 'Nenhum item encontrado']],
  ])('%s', (_what, props, shown, hidden) => {
    draw(props);
    for (const text of shown) expect(screen.getByText(text)).toBeTruthy();
    for (const text of hidden) expect(screen.queryByText(text)).toBeNull();
  });

  it.each([
    ['Network Error', undefined],
    ['Não foi possível conectar ao servidor', undefined],
    ['Sem internet no momento', undefined],
    ['falhou', 'ERR_NETWORK'],
  ])('shows the no-connection panel for %s (code %s)', (message, code) => {
    draw({ error: { message, code } });
    expect(screen.getByText('Sem Conexão com a Internet')).toBeTruthy();
    expect(screen.getByText('Não foi possível conectar ao servidor. Verifique sua conexão e tente novamente.')).toBeTruthy();
    expect(screen.queryByText('Erro ao carregar dados')).toBeNull();
    expect(screen.queryByText(message)).toBeNull();
  });

  it('offers a retry only when it is given one', () => {
    const onRetry = vi.fn();
    const { unmount } = draw({ error: { message: 'Network Error' }, onRetry });
    fireEvent.click(screen.getByRole('button', { name: 'Tentar Novamente' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    unmount();
    draw({ error: { message: 'Falha' } });
    expect(screen.queryByRole('button', { name: 'Tentar Novamente' })).toBeNull();
  });

  it('translates labels, the empty text and a known error message', async () => {
    await i18n.changeLanguage('en');
    const { rerender } = draw({ data: [] });
    expect(screen.getByText('No items found')).toBeTruthy();
    rerender(<DataTable data={rows} columns={columns} keyExtractor={(r) => r.id} error={{ message: 'Erro desconhecido' }} />);
    expect(screen.getByText('Error loading data')).toBeTruthy();
    expect(screen.getByText('Unknown error')).toBeTruthy();
  });
});

describe('data table rows', () => {
  it('makes rows clickable only with a click handler and adds the per-row style', () => {
    const onRowClick = vi.fn();
    const { unmount } = draw({ onRowClick, rowClassName: (r) => (r.id === 2 ? 'bg-red-50' : undefined) });
    const second = screen.getByText('IMG_0002.jpg').closest('tr')!;
    expect(second.className).toContain('cursor-pointer');
    expect(second.className).toContain('bg-red-50');
    expect(screen.getByText('IMG_0001.jpg').closest('tr')!.className).not.toContain('bg-red-50');
    fireEvent.click(second);
    expect(onRowClick).toHaveBeenCalledWith(rows[1]);
    expect(screen.getByText('#2').className).toContain('text-right');
    unmount();
    draw();
    expect(screen.getByText('IMG_0001.jpg').closest('tr')!.className).not.toContain('cursor-pointer');
  });
});

describe('data table page bar', () => {
  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
  const disabled = () =>
    ['Primeira página', 'Página anterior', 'Próxima página', 'Última página'].filter((name) => button(name).disabled);

  it.each<[string, object, string, string[], Record<string, number>]>([
    ['first page', { current_page: 1, last_page: 4, total: 90, per_page: 24 }, 'Página 1 de 4 (90 itens)', ['Primeira página', 'Página anterior'], { 'Próxima página': 2, 'Última página': 4 }],
    ['middle page', { current_page: 3, last_page: 4, total: 90, per_page: 24 }, 'Página 3 de 4 (90 itens)', [], { 'Primeira página': 1, 'Página anterior': 2, 'Próxima página': 4, 'Última página': 4 }],
    ['last page', { current_page: 4, last_page: 4, total: 90, per_page: 24 }, 'Página 4 de 4 (90 itens)', ['Próxima página', 'Última página'], { 'Página anterior': 3 }],
    ['missing members', {}, 'Página 1 de 1 (2 itens)', ['Primeira página', 'Página anterior', 'Próxima página', 'Última página'], {}],
  ])('%s', (_what, pagination, summary, off, asks) => {
    const onPageChange = vi.fn();
    draw({ pagination, onPageChange });
    expect(screen.getByText(summary)).toBeTruthy();
    expect(disabled()).toEqual(off);
    for (const [name, page] of Object.entries(asks)) {
      onPageChange.mockClear();
      fireEvent.click(button(name));
      expect(onPageChange).toHaveBeenCalledWith(page);
    }
  });

  it('has tooltips on the step buttons', () => {
    draw({ pagination: { current_page: 2, last_page: 3 } });
    expect(['«', '‹', '›', '»'].map((s) => screen.getByText(s).getAttribute('title'))).toEqual([
      'Primeira página',
      'Página anterior',
      'Próxima página',
      'Última página',
    ]);
  });

  it('shows the page size and reports a new one as a number', () => {
    const onPerPageChange = vi.fn();
    draw({ pagination: { current_page: 1, last_page: 2, total: 60, per_page: 50 }, onPerPageChange });
    const select = screen.getByLabelText('Linhas por página:') as HTMLSelectElement;
    expect(select.value).toBe('50');
    expect([...select.options].map((o) => o.value)).toEqual(['24', '50', '100']);
    fireEvent.change(select, { target: { value: '100' } });
    expect(onPerPageChange).toHaveBeenCalledWith(100);
  });

  it('keeps a page size outside the options selectable', () => {
    draw({ pagination: { per_page: 10 }, perPageOptions: [24, 50] });
    const select = screen.getByLabelText('Linhas por página:') as HTMLSelectElement;
    expect(select.value).toBe('10');
  });

  it('draws no page bar without paging facts, nor with no rows', () => {
    const { unmount } = draw();
    expect(screen.queryByText('Linhas por página:')).toBeNull();
    unmount();
    draw({ data: [], pagination: { current_page: 1, last_page: 1 } });
    expect(screen.queryByText('Linhas por página:')).toBeNull();
  });

  it('renders a header cell per column in order', () => {
    draw();
    const header = screen.getAllByRole('row')[0];
    expect(within(header).getAllByRole('columnheader').map((c) => c.textContent)).toEqual(['Arquivo', 'Código']);
  });
});
