import { render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import WidgetKit from '@/pages/dev/WidgetKit';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  // jsdom lays nothing out; the list's scroll box needs a height to draw rows
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
});

describe('widget kit page', () => {
  it('draws every widget family in its states', () => {
    render(<WidgetKit />);
    for (const text of [
      'Fila de Upload',
      'Aplicar Filtros',
      'Mostrando 201 a 250 de 487 resultados',
      'Página 2 de 4 (90 itens)',
      'Carregando...',
      'Nenhum álbum encontrado',
      'Sem Conexão com a Internet',
      'Erro ao carregar dados',
      'Erro ao carregar logs: database is locked',
      'DSC_0001.NEF',
      'Link com aparência de botão',
    ]) {
      expect(screen.getByText(text)).toBeTruthy();
    }
    expect(document.querySelector('th[aria-sort="descending"]')?.textContent).toBe('Tamanho');
    expect(screen.getByRole('tab', { name: 'Fila' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('checkbox', { name: 'Incluir subpastas' }).getAttribute('aria-checked')).toBe('true');
  });
});
