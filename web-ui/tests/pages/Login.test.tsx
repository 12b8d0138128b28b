import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import Login, { isValidEmail, recoveryUrl } from '@/pages/login/Login';
import { useAuthStore } from '@/store/authStore';
import { USER_CACHE_KEY } from '@/store/userCache';
import { scriptService } from '../support/http';
import { resetApiState } from '../support/freshPage';

const user = { id: 7, nome: 'Ana Lima', email: 'ana@example.com', created_at: '', updated_at: '' };
let shell: FakeShell;

beforeEach(() => {
  resetApiState();
  useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
  shell = createFakeShell({ delete_token: () => null, store_token: () => null, open_url: () => null, get_token: () => 'tok-9' });
  setTransport(shell);
});

function renderLogin() {
  return render(
    <MemoryRouter initialEntries={['/login']}>
      <Routes>
        <Route path="/login" element={<Login />} />
        <Route path="/albums" element={<h1>Lista de álbuns</h1>} />
      </Routes>
    </MemoryRouter>,
  );
}

function fill(email: string, password: string) {
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Senha'), { target: { value: password } });
}

describe('the e-mail rule', () => {
  it.each([
    ['ana@example.com', true],
    ['ana.lima+fotos@estudio.com.br', true],
    ['ana@example', false],
    ['ana example@x.com', false],
    ['@example.com', false],
    ['ana@@example.com', false],
  ])('%s → %s', (email, valid) => expect(isValidEmail(email)).toBe(valid));

  it('builds the recovery address with the e-mail encoded, keys in order', () => {
    expect(recoveryUrl('ana+1@x.com')).toBe('https://tovrel.com/entrar?email=ana%2B1%40x.com&step=login&forgotPassword=true');
  });
});

describe('the login page', () => {
  it.each([
    ['an empty password', 'ana@example.com', '', 'Preencha todos os campos'],
    ['an empty e-mail', '', 'segredo', 'Preencha todos os campos'],
    ['no dot after the "@"', 'ana@example', 'segredo', 'Email inválido'],
  ])('refuses %s before any request', async (_what, email, password, text) => {
    const { sent } = scriptService({});
    renderLogin();
    fill(email, password);
    fireEvent.click(screen.getByRole('button', { name: 'Entrar' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(sent).toEqual([]);
    expect(shell.callsOf('delete_token')).toEqual([]);
  });

  it('clears the old sign-in, sends one sign-in for a double Enter and opens the albums once', async () => {
    localStorage.setItem(USER_CACHE_KEY, JSON.stringify({ id: 1, nome: 'Antigo' }));
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const { sent } = scriptService({ 'POST login': () => ({ status: 200, data: { data: { token: 'tok-9', user } } }) });
    shell.handle('store_token', async () => {
      await gate;
      return null;
    });
    renderLogin();
    fill('ana@example.com', 'segredo');
    const form = screen.getByRole('button', { name: 'Entrar' }).closest('form')!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    await waitFor(() => expect(shell.callsOf('store_token')).toHaveLength(1));
    expect(screen.getByRole('button', { name: 'Entrando...' })).toHaveProperty('disabled', true);
    expect(shell.calls.findIndex((c) => c.cmd === 'delete_token')).toBeLessThan(shell.calls.findIndex((c) => c.cmd === 'store_token'));
    release();
    expect(await screen.findByRole('heading', { name: 'Lista de álbuns' })).toBeTruthy();
    expect(sent.filter((r) => r.url === 'login')).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem(USER_CACHE_KEY)!).nome).toBe('Ana Lima');
  });

  it('shows the store error and keeps it while the fields change', async () => {
    scriptService({ 'POST login': { status: 401, data: { message: 'Credenciais inválidas' } } });
    renderLogin();
    fill('ana@example.com', 'errada');
    fireEvent.click(screen.getByRole('button', { name: 'Entrar' }));
    const alert = await screen.findByRole('alert');
    await waitFor(() => expect(alert.textContent).toBe('Credenciais inválidas. Verifique seu email e senha.'));
    fill('ana@example.com', 'outra');
    expect(screen.getByRole('alert').textContent).toBe('Credenciais inválidas. Verifique seu email e senha.');
    expect(shell.callsOf('delete_token').length).toBeGreaterThan(0);
  });

  it('asks for a valid e-mail before the recovery, then opens it', async () => {
    renderLogin();
    fireEvent.click(screen.getByRole('button', { name: 'Recuperar' }));
    expect(screen.getByRole('alert').textContent).toBe('Por favor, digite um email válido antes de recuperar a senha');
    expect(shell.callsOf('open_url')).toEqual([]);
    fill('ana@example.com', '');
    fireEvent.click(screen.getByRole('button', { name: 'Recuperar' }));
    await waitFor(() => expect(shell.callsOf('open_url')).toEqual([{ url: recoveryUrl('ana@example.com') }]));
  });

  it('sends a signed-in user on at once and shows the version', async () => {
    renderLogin();
    expect(screen.getByText('Versão 2.6.2')).toBeTruthy();
    act(() => useAuthStore.setState({ user: user as never, isAuthenticated: true }));
    expect(await screen.findByRole('heading', { name: 'Lista de álbuns' })).toBeTruthy();
  });
});
