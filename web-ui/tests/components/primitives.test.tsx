import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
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
import { Checkbox } from '@/components/ui/Checkbox';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from '@/components/ui/Dialog';
import { Label } from '@/components/ui/Label';
import { PasswordInput } from '@/components/ui/PasswordInput';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/Tabs';
import i18n from '@/i18n';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

describe('button', () => {
  it.each<[string, Parameters<typeof Button>[0], string[]]>([
    ['default', {}, ['bg-primary', 'h-10']],
    ['destructive, small', { variant: 'destructive', size: 'sm' }, ['bg-destructive', 'h-9']],
    ['outline, large', { variant: 'outline', size: 'lg' }, ['border-input', 'h-11']],
    ['secondary', { variant: 'secondary' }, ['bg-secondary']],
    ['ghost icon', { variant: 'ghost', size: 'icon' }, ['hover:bg-accent', 'w-10']],
    ['link', { variant: 'link' }, ['underline-offset-4']],
    ['own class wins', { className: 'h-6' }, ['h-6']],
  ])('%s', (_what, props, classes) => {
    render(<Button {...props}>Enviar</Button>);
    const button = screen.getByRole('button', { name: 'Enviar' });
    for (const c of classes) expect(button.className.split(' ')).toContain(c);
    expect(button.getAttribute('type')).toBe('button');
  });

  it('lends its look to its single child', () => {
    render(
      <Button asChild variant="outline">
        <a href="/albums">Álbuns</a>
      </Button>,
    );
    const link = screen.getByRole('link', { name: 'Álbuns' });
    expect(link.className).toContain('border-input');
    expect(link.hasAttribute('type')).toBe(false);
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('does not act while disabled', () => {
    const onClick = vi.fn();
    render(
      <Button disabled onClick={onClick}>
        Enviar
      </Button>,
    );
    fireEvent.click(screen.getByRole('button'));
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe('badge', () => {
  it.each([
    ['default', 'bg-primary'],
    ['secondary', 'bg-secondary'],
    ['destructive', 'bg-destructive'],
    ['outline', 'text-foreground'],
  ] as const)('%s', (variant, cls) => {
    render(<Badge variant={variant}>3</Badge>);
    expect(screen.getByText('3').className).toContain(cls);
  });
});

describe('checkbox', () => {
  it('reports ticked and unticked, clicked itself or through its label', () => {
    const onCheckedChange = vi.fn();
    render(
      <>
        <Checkbox id="sub" onCheckedChange={onCheckedChange} />
        <Label htmlFor="sub">Incluir subpastas</Label>
      </>,
    );
    const box = screen.getByRole('checkbox', { name: 'Incluir subpastas' });
    expect(box.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(box);
    expect(box.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByText('Incluir subpastas'));
    expect(onCheckedChange.mock.calls).toEqual([[true], [false]]);
  });

  it('draws a part-selection as a bar, not as a tick', () => {
    const { rerender } = render(<Checkbox aria-label="todas" checked="indeterminate" />);
    const box = screen.getByRole('checkbox');
    expect(box.getAttribute('aria-checked')).toBe('mixed');
    expect(box.querySelector('.lucide-minus')).not.toBeNull();
    expect(box.querySelector('.lucide-check')).toBeNull();
    rerender(<Checkbox aria-label="todas" checked />);
    expect(box.querySelector('.lucide-check')).not.toBeNull();
  });

  it('does not change while disabled', () => {
    const onCheckedChange = vi.fn();
    render(<Checkbox aria-label="x" disabled onCheckedChange={onCheckedChange} />);
    fireEvent.click(screen.getByRole('checkbox'));
    expect(onCheckedChange).not.toHaveBeenCalled();
  });
});

describe('password field', () => {
  it('shows and hides its text with a button outside the tab order', async () => {
    render(<PasswordInput aria-label="Senha" defaultValue="segredo" />);
    const field = screen.getByLabelText('Senha') as HTMLInputElement;
    expect(field.type).toBe('password');
    expect([field.getAttribute('autocapitalize'), field.getAttribute('autocorrect'), field.getAttribute('spellcheck')]).toEqual([
      'off',
      'off',
      'false',
    ]);
    const show = screen.getByRole('button', { name: 'Mostrar senha' });
    expect(show.tabIndex).toBe(-1);
    fireEvent.click(show);
    expect(field.type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: 'Esconder senha' }));
    expect(field.type).toBe('password');
    await act(() => i18n.changeLanguage('en'));
    expect(screen.getByRole('button', { name: 'Show password' })).toBeTruthy();
  });
});

function SampleDialog({ onOpenChange }: { onOpenChange?: (open: boolean) => void }) {
  return (
    <Dialog onOpenChange={onOpenChange}>
      <DialogTrigger>Detalhes</DialogTrigger>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Arquivo</DialogTitle>
          <DialogDescription>IMG_0001.jpg</DialogDescription>
        </DialogHeader>
      </DialogContent>
    </Dialog>
  );
}

describe('dialog', () => {
  const open = () => fireEvent.click(screen.getByRole('button', { name: 'Detalhes' }));

  it('opens as a named, described modal', () => {
    render(<SampleDialog />);
    expect(screen.queryByRole('dialog')).toBeNull();
    open();
    const dialog = screen.getByRole('dialog', { name: 'Arquivo' });
    expect(dialog.getAttribute('aria-describedby')).toBe(screen.getByText('IMG_0001.jpg').id);
  });

  it.each<[string, () => void]>([
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Fechar' }))],
    ['Escape', () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' })],
    ['a press on the overlay', () => fireEvent.pointerDown(document.querySelector('.bg-black\\/60')!)],
  ])('closes by %s', async (_what, close) => {
    const onOpenChange = vi.fn();
    render(<SampleDialog onOpenChange={onOpenChange} />);
    open();
    // the outside-press listener is attached on the tick after opening
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    close();
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(onOpenChange.mock.calls).toEqual([[true], [false]]);
  });
});

describe('alert dialog', () => {
  function Confirm({ onAction }: { onAction: () => void }) {
    return (
      <AlertDialog>
        <AlertDialogTrigger>Limpar fila</AlertDialogTrigger>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Limpar a fila?</AlertDialogTitle>
            <AlertDialogDescription>Os envios concluídos saem da lista.</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancelar</AlertDialogCancel>
            <AlertDialogAction onClick={onAction}>Limpar</AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    );
  }

  it.each<[string, number]>([
    ['Limpar', 1],
    ['Cancelar', 0],
  ])('%s closes the confirmation (action runs %i times)', (name, runs) => {
    const onAction = vi.fn();
    render(<Confirm onAction={onAction} />);
    fireEvent.click(screen.getByRole('button', { name: 'Limpar fila' }));
    expect(screen.getByRole('alertdialog', { name: 'Limpar a fila?' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(onAction).toHaveBeenCalledTimes(runs);
  });
});

describe('tabs', () => {
  function Sample() {
    const [tab, setTab] = useState('monitoring');
    return (
      <Tabs value={tab} onValueChange={setTab}>
        <TabsList>
          <TabsTrigger value="monitoring">Monitoramento</TabsTrigger>
          <TabsTrigger value="queue">Fila</TabsTrigger>
        </TabsList>
        <TabsContent value="monitoring">pasta local</TabsContent>
        <TabsContent value="queue">itens da fila</TabsContent>
      </Tabs>
    );
  }

  it('switches the shown content and raises the active trigger', () => {
    render(<Sample />);
    const queue = screen.getByRole('tab', { name: 'Fila' });
    expect(screen.getByRole('tabpanel').textContent).toBe('pasta local');
    fireEvent.mouseDown(queue);
    expect(queue.getAttribute('aria-selected')).toBe('true');
    expect(queue.getAttribute('data-state')).toBe('active');
    expect(screen.getByRole('tabpanel').textContent).toBe('itens da fila');
  });

  it('moves between triggers with the arrow keys', async () => {
    render(<Sample />);
    const first = screen.getByRole('tab', { name: 'Monitoramento' });
    act(() => first.focus());
    fireEvent.keyDown(first, { key: 'ArrowRight' });
    // the roving focus moves on the next tick
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('tab', { name: 'Fila' })));
    expect(screen.getByRole('tabpanel').textContent).toBe('itens da fila');
  });
});
