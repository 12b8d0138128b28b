import { fireEvent, render, screen } from '@testing-library/react';
import { Inbox } from 'lucide-react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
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
import { TableHeaderCell } from '@/components/PageDataTable';
import i18n from '@/i18n';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

describe('page header and its buttons', () => {
  it('shows title, subtitle and the buttons, translated', async () => {
    await i18n.changeLanguage('en');
    render(
      <PageDataHeader title="Filtros" subtitle="Nenhum item encontrado">
        <RefreshButton onClick={() => {}} isLoading={false} />
      </PageDataHeader>,
    );
    expect(screen.getByRole('heading', { name: 'Filters' })).toBeTruthy();
    expect(screen.getByText('No items found')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeTruthy();
  });

  it.each<[boolean, boolean, boolean]>([
    [false, false, true],
    [true, true, false],
  ])('refresh while loading=%s: disabled=%s, clickable=%s', (isLoading, disabled, clicks) => {
    const onClick = vi.fn();
    render(<RefreshButton onClick={onClick} isLoading={isLoading} />);
    const button = screen.getByRole('button', { name: 'Atualizar' }) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(button.querySelector('svg')!.getAttribute('class')).toEqual(isLoading ? expect.stringContaining('animate-spin') : expect.not.stringContaining('animate-spin'));
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(clicks ? 1 : 0);
  });

  it.each<[number, string]>([
    [0, 'Filtros'],
    [3, 'Filtros3'],
  ])('filter toggle with %i active filters reads %j', (activeFiltersCount, text) => {
    const onClick = vi.fn();
    render(<FilterToggleButton onClick={onClick} activeFiltersCount={activeFiltersCount} />);
    const button = screen.getByRole('button', { name: /^Filtros/ });
    expect(button.textContent).toBe(text);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('filter panel holds its fields and calls clear and apply', () => {
    const onApply = vi.fn();
    const onClear = vi.fn();
    render(
      <FilterPanel onApply={onApply} onClear={onClear}>
        <SearchInput value="" onChange={() => {}} label="Buscar" />
      </FilterPanel>,
    );
    expect(screen.getByLabelText('Buscar')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Limpar' }));
    expect([onClear.mock.calls.length, onApply.mock.calls.length]).toEqual([1, 0]);
    fireEvent.click(screen.getByRole('button', { name: 'Aplicar Filtros' }));
    expect(onApply).toHaveBeenCalledTimes(1);
  });
});

describe('filter fields', () => {
  it('search reports its text and translates label and placeholder', async () => {
    await i18n.changeLanguage('en');
    const onChange = vi.fn();
    render(<SearchInput value="ab" onChange={onChange} label="Filtros" placeholder="Nenhum item encontrado" />);
    const field = screen.getByLabelText('Filters') as HTMLInputElement;
    expect([field.value, field.placeholder]).toEqual(['ab', 'No items found']);
    fireEvent.change(field, { target: { value: 'abc' } });
    expect(onChange).toHaveBeenCalledWith('abc');
  });

  it('select shows translated options and reports the chosen value', async () => {
    await i18n.changeLanguage('en');
    const onChange = vi.fn();
    render(
      <SelectInput
        value="b"
        onChange={onChange}
        label="Filtros"
        options={[
          { value: 'a', label: 'Limpar' },
          { value: 'b', label: 'Atualizar' },
        ]}
      />,
    );
    const select = screen.getByLabelText('Filters') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Clear', 'Refresh']);
    expect(select.value).toBe('b');
    fireEvent.change(select, { target: { value: 'a' } });
    expect(onChange).toHaveBeenCalledWith('a');
  });

  it('date range has two named fields that report each side', () => {
    const from = vi.fn();
    const to = vi.fn();
    render(<DateRangeInput dateFrom="2026-01-01" dateTo="" onDateFromChange={from} onDateToChange={to} label="Período" />);
    const start = screen.getByLabelText('Período: De') as HTMLInputElement;
    const end = screen.getByLabelText('Período: Até') as HTMLInputElement;
    expect([start.value, end.value]).toEqual(['2026-01-01', '']);
    fireEvent.change(end, { target: { value: '2026-02-03' } });
    fireEvent.change(start, { target: { value: '2025-12-31' } });
    expect([from.mock.calls, to.mock.calls]).toEqual([[['2025-12-31']], [['2026-02-03']]]);
  });

  it('radio group is named by its label and reports the picked option', () => {
    const onChange = vi.fn();
    render(
      <RadioGroup
        value="all"
        onChange={onChange}
        label="Nível"
        options={[
          { value: 'all', label: 'Todos' },
          { value: 'error', label: 'Erro' },
        ]}
      />,
    );
    const group = screen.getByRole('radiogroup', { name: 'Nível' });
    const [all, error] = screen.getAllByRole('radio') as HTMLInputElement[];
    expect(group.contains(all)).toBe(true);
    expect([all.checked, error.checked, all.name === error.name]).toEqual([true, false, true]);
    fireEvent.click(screen.getByLabelText('Erro'));
    expect(onChange).toHaveBeenCalledWith('error');
  });
});

describe('states of the data pages', () => {
  it('error box names what failed', () => {
    render(<ErrorMessage type="logs" error="disco cheio" />);
    expect(screen.getByRole('alert').textContent).toBe('Erro ao carregar logs: disco cheio');
  });

  it.each<[string, boolean, boolean]>([
    ['with filters', true, true],
    ['without filters', false, false],
  ])('empty state %s', (_what, hasFilters, offersClear) => {
    const onClearFilters = vi.fn();
    render(<EmptyState icon={<Inbox />} message="Nenhum item encontrado" hasFilters={hasFilters} onClearFilters={onClearFilters} />);
    expect(screen.getByText('Nenhum item encontrado')).toBeTruthy();
    const clear = screen.queryByRole('button', { name: 'Limpar Filtros' });
    expect(clear !== null).toBe(offersClear);
    if (clear) fireEvent.click(clear);
    expect(onClearFilters).toHaveBeenCalledTimes(offersClear ? 1 : 0);
  });

  it('header cell translates text and leaves elements alone', async () => {
    await i18n.changeLanguage('en');
    render(
      <table>
        <thead>
          <tr>
            <TableHeaderCell>Atualizar</TableHeaderCell>
            <TableHeaderCell>
              <span>Atualizar</span>
            </TableHeaderCell>
          </tr>
        </thead>
      </table>,
    );
    expect(screen.getAllByRole('columnheader').map((c) => c.textContent)).toEqual(['Refresh', 'Atualizar']);
  });
});
