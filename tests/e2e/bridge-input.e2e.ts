import { execFileSync } from 'node:child_process';
import { createServer, type IncomingHttpHeaders } from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect, test } from './support/fixtures';

// Malformed calls over the bridge, as a broken or hostile page would send them: each one is
// answered with a JSON error, the program stays up and nothing reaches the user's database.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
test.use({ appOptions: { seed: { users: [ana], targets: [{ id: '7301', kind: 'album', title: 'Casamento' }] } } });

const call = (cmd: string, args: unknown) => JSON.stringify({ cmd, args });
const monitor = (folderPath: string) =>
  call('start_monitor', { targetId: '7301', targetType: 'album', targetName: 'Casamento', folderPath, includeSubdirs: true });
const HUGE = 10_000_000;

// [what, raw body, bridge status, the error's text]
const CASES: [string, string, number, RegExp][] = [
  ['a list instead of a call', '[1, 2]', 400, /^invalid IPC request/],
  ['a text that is not JSON', '{"cmd": "set_preference", "args": {', 400, /^invalid IPC request/],
  ['no command name', '{"args": {}}', 400, /`cmd` must be a command name/],
  ['arguments that are not an object', call('set_preference', ['k', 'v']), 200, /invalid args `key` for command `set_preference`/],
  ['a number for a text', call('set_preference', { key: 5, value: 'x' }), 200, /invalid args `key` for command `set_preference`/],
  ['a text for a list', call('add_manual_upload_items_batch', { paths: '/x/a.jpg', targetId: '7301' }), 200, /invalid args `paths`/],
  ['a fraction for a whole number', call('update_queue_item_status', { id: 'x', status: 'done', progress: 1.5 }), 200, /invalid args `progress`/],
  ['a whole number too wide for its field', call('retry_failed_uploads_by_target', { targetId: '7301', maxRetries: 2 ** 40 }), 200, /invalid args `maxRetries`/],
  ['a number beyond 64 bits', '{"cmd": "get_queue_items", "args": {"limit": 18446744073709551616}}', 200, /invalid args `limit`/],
  [
    'a record with a repeated key',
    '{"cmd": "add_queue_item", "args": {"item": {"id": "a", "id": "b", "file_path": "/x/a.jpg"}}}',
    200,
    /invalid args `item`/,
  ],
  ['an unknown command', call('drop_table_uploads', {}), 200, /^Command drop_table_uploads not found$/],
  [
    '50,000 nested arrays',
    `{"cmd": "save_system_logs", "args": {"logs": [{"metadata": ${'['.repeat(50_000)}${']'.repeat(50_000)}}]}}`,
    400,
    /^invalid args: nesting too deep$/,
  ],
  ['a command named twice', '{"cmd": "get_preference", "cmd": "get_unread_count", "args": {}}', 400, /^invalid IPC request: duplicate field `cmd`$/],
  ['a folder with a NUL byte', monitor('/usr\u0000/share'), 200, /^\{"Internal":"Pasta não existe: \/usr\\u0000\/share"\}$/],
  ['a relative folder', monitor('fotos'), 200, /Caminho da pasta deve ser absoluto: fotos/],
  ['a relative folder for a stored monitoring', call('update_monitoring_config', { targetId: '7301', watchPath: 'etc' }), 200, /Caminho da pasta deve ser absoluto: etc/],
  ['subfolders of a NUL path', call('discover_subfolders', { rootPath: '/usr\u0000/share' }), 200, /Diretório não existe/],
  ['a 10 MB text for a number', call('get_queue_items', { limit: 'x'.repeat(HUGE) }), 200, /^invalid args `limit` for command `get_queue_items`: invalid type: string "x{1023}… \(10000002 bytes\), expected i64$/],
  ['a 100 KB command name', call('y'.repeat(100_000), {}), 200, /^Command y{1024}… \(100000 bytes\) not found$/],
];

type Reply = { ok: boolean; value?: unknown; error?: unknown };

test('malformed calls answer JSON errors, the program stays up and nothing is written', async ({ app, page }) => {
  const opened = (await app.ipc('init_user_database', { userId: String(ana.id), userName: ana.nome, userEmail: ana.email })) as Reply;
  expect(opened.ok, JSON.stringify(opened.error)).toBe(true);

  for (const [what, body, status, text] of CASES) {
    const reply = await app.ipcRaw(body);
    expect(reply.status, what).toBe(status);
    const envelope = reply.body as Reply;
    expect(envelope.ok, what).toBe(false);
    const error = typeof envelope.error === 'string' ? envelope.error : JSON.stringify(envelope.error);
    expect(error, what).toMatch(text);
  }
  // A body above the bridge's limit is refused at its head, before a byte of it is sent.
  expect(await app.ipcHead(33 * 1024 * 1024)).toBe(413);

  // Still up, and nothing of the above was stored; the log holds no copy of the huge values.
  expect(await app.ipc('is_paused_command')).toEqual({ ok: true, value: false });
  expect(app.log().length).toBeLessThan(200_000);
  expect(await app.ipc('get_preference', { key: 'k' })).toEqual({ ok: true, value: null });
  expect(await app.ipc('get_queue_items', {})).toEqual({ ok: true, value: [] });
  expect(await app.ipc('get_monitorings_states')).toEqual({ ok: true, value: [] });
  const located = (await app.ipc('get_database_path', { userId: String(ana.id) })) as Reply;
  const db = located.value as { path: string | null; exists: boolean };
  expect(db.exists, JSON.stringify(located)).toBe(true);
  expect(db.path).toMatch(/^\//);
  expect(execFileSync('sqlite3', [String(db.path), 'PRAGMA integrity_check']).toString().trim()).toBe('ok');
  await app.open(page);
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
});

test('the secret stays with the bridge: no cookie, nothing for another local server', async ({ app, page }) => {
  // Another program's server on another port of the same host, recording what the browser sends it.
  const received: IncomingHttpHeaders[] = [];
  const other = createServer((req, res) => {
    received.push(req.headers);
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>other</title><p>other</p>');
  });
  await new Promise<void>((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    await app.open(page);
    await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
    // The launch redirect's fragment is gone from the address bar, kept in local storage instead.
    expect(page.url()).toMatch(new RegExp(`^${app.origin}/[^#]*$`));
    expect(await page.evaluate(() => localStorage.getItem('tovrel.bridge-secret'))).toBe(app.secret);
    expect(await page.context().cookies()).toEqual([]);

    const otherOrigin = `http://127.0.0.1:${(other.address() as AddressInfo).port}`;
    const otherPage = await page.context().newPage();
    await otherPage.goto(`${otherOrigin}/`);
    await otherPage.evaluate(async (origin) => {
      await fetch(`${origin}/again`, { credentials: 'include' });
    }, otherOrigin);
    expect(received.length).toBeGreaterThanOrEqual(2); // the page, its icon, the fetch
    for (const headers of received) expect(JSON.stringify(headers)).not.toContain(app.secret);

    // Without the header, a call is refused before any command runs.
    for (const headers of [{}, { Cookie: `tovrel_bridge_${app.port}=${app.secret}` }]) {
      const refused = await fetch(`${app.origin}/__ipc`, { method: 'POST', headers, body: call('get_token', {}) });
      expect(refused.status).toBe(403);
    }
  } finally {
    // The browser keeps its connections to the other server alive; close would wait for them.
    other.closeAllConnections();
    await new Promise((resolve) => other.close(resolve));
  }
});
