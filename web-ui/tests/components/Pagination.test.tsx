import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Pagination, pageWindow, type PaginationProps } from '@/components/Pagination';
import { PaginationFooter } from '@/components/PageDataTable';
import i18n from '@/i18n';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

function draw(props: Partial<PaginationProps> = {}) {
  const onPageChange = vi.fn();
  const view = render(<Pagination currentPage={1} totalPages={10} total={230} perPage={23} onPageChange={onPageChange} {...props} />);
  return { onPageChange, ...view };
}

const shownSlots = () =>
  [...document.querySelectorAll('nav button:not([title]), nav span[aria-hidden]')].map((e) => e.textContent);

describe('page number windows', () => {
  it.each<[number, number, (number | '...')[]]>([
    [1, 1, [1]],
    [3, 7, [1, 2, 3, 4, 5, 6, 7]],
    [1, 8, [1, 2, 3, 4, 5, '...', 8]],
    [1, 10, [1, 2, 3, 4, 5, '...', 10]],
    [4, 10, [1, 2, 3, 4, 5, '...', 10]],
    [5, 10, [1, '...', 4, 5, 6, '...', 10]],
    [6, 10, [1, '...', 5, 6, 7, '...', 10]],
    [7, 10, [1, '...', 6, 7, 8, 9, 10]],
    [8, 10, [1, '...', 6, 7, 8, 9, 10]],
    [10, 10, [1, '...', 6, 7, 8, 9, 10]],
    [50, 100, [1, '...', 49, 50, 51, '...', 100]],
  ])('page %i of %i', (current, last, expected) => {
    expect(pageWindow(current, last).map((s) => (s === 'ellipsis' ? '...' : s))).toEqual(expected);
  });

  it('draws the window with the current page marked', () => {
    draw({ currentPage: 5 });
    expect(shownSlots()).toEqual(['1', '...', '4', '5', '6', '...', '10']);
    const current = screen.getByRole('button', { current: 'page' });
    expect(current.textContent).toBe('5');
    expect(current.className).toContain('bg-brand');
  });
});

describe('pagination', () => {
  it.each<[string, Partial<PaginationProps>, string]>([
    ['the first page', { currentPage: 1, totalPages: 3, total: 23, perPage: 10 }, 'Mostrando 1 a 10 de 23 resultados'],
    ['a short last page', { currentPage: 3, totalPages: 3, total: 23, perPage: 10 }, 'Mostrando 21 a 23 de 23 resultados'],
    ['a full middle page', { currentPage: 2, totalPages: 5, total: 250, perPage: 50 }, 'Mostrando 51 a 100 de 250 resultados'],
  ])('counts the rows shown on %s', (_what, props, text) => {
    draw(props);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each([0, 1])('draws nothing with %i pages', (totalPages) => {
    const { container } = draw({ totalPages });
    expect(container.innerHTML).toBe('');
  });

  it.each<[number, string, number]>([
    [1, 'Próxima página', 2],
    [1, 'Última página', 10],
    [6, 'Página anterior', 5],
    [6, 'Primeira página', 1],
  ])('on page %i, %s asks for page %i', (currentPage, name, page) => {
    const { onPageChange } = draw({ currentPage });
    fireEvent.click(screen.getByRole('button', { name }));
    expect(onPageChange).toHaveBeenCalledWith(page);
  });

  it.each<[number, string[]]>([
    [1, ['Primeira página', 'Página anterior']],
    [5, []],
    [10, ['Próxima página', 'Última página']],
  ])('on page %i disables %j', (currentPage, off) => {
    draw({ currentPage });
    const steps = ['Primeira página', 'Página anterior', 'Próxima página', 'Última página'];
    expect(steps.filter((name) => (screen.getByRole('button', { name }) as HTMLButtonElement).disabled)).toEqual(off);
  });

  it('opens a clicked page number', () => {
    const { onPageChange } = draw({ currentPage: 1 });
    fireEvent.click(screen.getByRole('button', { name: '10' }));
    expect(onPageChange).toHaveBeenCalledWith(10);
  });
});

describe('go to page', () => {
  const field = () => screen.getByLabelText('Ir para:') as HTMLInputElement;

  it.each<[string, 'enter' | 'blur']>([
    ['7', 'enter'],
    ['7', 'blur'],
    ['10', 'enter'],
  ])('opens %j on %s and empties the field', (text, how) => {
    const { onPageChange } = draw();
    fireEvent.change(field(), { target: { value: text } });
    if (how === 'enter') fireEvent.keyDown(field(), { key: 'Enter' });
    else fireEvent.blur(field());
    expect(onPageChange).toHaveBeenCalledExactlyOnceWith(Number(text));
    expect(field().value).toBe('');
  });

  it.each(['0', '11', '2.5', '-3', ''])('ignores %j and keeps it', (text) => {
    const { onPageChange } = draw();
    fireEvent.change(field(), { target: { value: text } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.blur(field());
    expect(onPageChange).not.toHaveBeenCalled();
    expect(field().value).toBe(text);
  });

  it('has the placeholder and the bounds of the pages', () => {
    draw({ totalPages: 4 });
    expect([field().placeholder, field().min, field().max]).toEqual(['#', '1', '4']);
  });
});

describe('pagination footer', () => {
  const props = { currentPage: 1, total: 60, perPage: 20, onPageChange: () => {} };
  it.each<[string, boolean, boolean, number, boolean]>([
    ['while loading', true, true, 3, false],
    ['without rows', false, false, 3, false],
    ['with one page', false, true, 1, false],
    ['with rows and pages', false, true, 3, true],
  ])('%s', (_what, isLoading, hasItems, totalPages, drawn) => {
    const { container } = render(<PaginationFooter {...props} isLoading={isLoading} hasItems={hasItems} totalPages={totalPages} />);
    expect(container.querySelector('nav') !== null).toBe(drawn);
  });
});
