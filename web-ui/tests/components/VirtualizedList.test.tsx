import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VirtualizedList } from '@/components/VirtualizedList';
import i18n from '@/i18n';

// jsdom lays nothing out: the scroll box reports the 400-pixel view it would have.
let restore: (() => void) | undefined;
beforeEach(async () => {
  await i18n.changeLanguage('pt');
  const spy = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
  restore = () => spy.mockRestore();
});
afterEach(() => restore?.());

const items = Array.from({ length: 1000 }, (_, i) => `foto-${i}.jpg`);
const drawnIndexes = () => [...document.querySelectorAll('[data-index]')].map((e) => Number(e.getAttribute('data-index')));

describe('virtualised list', () => {
  it.each<[string, number | undefined, number | undefined, number]>([
    // 400 px of 64-px rows shows rows 0..6, plus 5 below
    ['defaults', undefined, undefined, 12],
    ['taller rows and no overscan', 100, 0, 4],
    ['short rows and 2 of overscan', 40, 2, 12],
  ])('draws only the rows in view plus overscan (%s)', (_what, estimateSize, overscan, drawn) => {
    render(<VirtualizedList items={items} renderItem={(item) => <span>{item}</span>} estimateSize={estimateSize} overscan={overscan} />);
    expect(drawnIndexes()).toEqual(Array.from({ length: drawn }, (_, i) => i));
  });

  it('places each row at its offset with the estimated height, in a 400-pixel box', () => {
    render(<VirtualizedList items={items} renderItem={(item, index) => <span>{`${index}:${item}`}</span>} estimateSize={50} />);
    const third = screen.getByText('2:foto-2.jpg').parentElement!;
    expect([third.style.height, third.style.transform]).toEqual(['50px', 'translateY(100px)']);
    expect((third.parentElement as HTMLElement).style.height).toBe('50000px');
    expect(third.parentElement!.parentElement!.className).toContain('max-h-[400px]');
  });

  it('draws the rows around a scrolled position and none far away', () => {
    render(<VirtualizedList items={items} renderItem={(item) => <span>{item}</span>} />);
    const box = document.querySelector('.overflow-auto') as HTMLElement;
    act(() => {
      box.scrollTop = 64 * 500;
      fireEvent.scroll(box);
    });
    const drawn = drawnIndexes();
    expect(drawn).toContain(500);
    expect(drawn).toContain(495);
    expect(drawn).not.toContain(0);
    expect(Math.max(...drawn)).toBeLessThanOrEqual(500 + 7 + 5);
  });

  it.each<[string, string | undefined, string]>([
    ['the default', undefined, 'Nenhum item encontrado'],
    ['its own text, untranslated', 'Fila vazia', 'Fila vazia'],
  ])('shows %s when empty', async (_what, emptyMessage, text) => {
    await i18n.changeLanguage('en');
    render(<VirtualizedList items={[]} renderItem={() => null} emptyMessage={emptyMessage} />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('is not redrawn when its parent redraws with the same inputs', () => {
    const renderItem = vi.fn((item: string) => <span>{item}</span>);
    const few = items.slice(0, 3);
    const { rerender } = render(<VirtualizedList items={few} renderItem={renderItem} />);
    const calls = renderItem.mock.calls.length;
    rerender(<VirtualizedList items={few} renderItem={renderItem} />);
    expect(renderItem.mock.calls.length).toBe(calls);
    rerender(<VirtualizedList items={items.slice(0, 4)} renderItem={renderItem} />);
    expect(renderItem.mock.calls.length).toBeGreaterThan(calls);
    expect(screen.getByText('foto-3.jpg')).toBeTruthy();
  });
});
