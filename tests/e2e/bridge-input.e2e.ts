import { expect, test } from './support/fixtures';

// Malformed calls over the bridge, as a broken or hostile page would send them: each one is
// answered with a JSON error, the program stays up and nothing reaches the user's database.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
test.use({ appOptions: { seed: { users: [ana], targets: [{ id: '7301', kind: 'album', title: 'Casamento' }] } } });

const call = (cmd: string, args: unknown) => JSON.stringify({ cmd, args });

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
  // A body above the bridge's limit is refused before it is read whole.
  const huge = await app.ipcRaw(call('set_preference', { key: 'k', value: 'x'.repeat(33 * 1024 * 1024) }));
  expect(huge.status).toBe(413);

  // Still up, and nothing of the above was stored.
  expect(await app.ipc('is_paused_command')).toEqual({ ok: true, value: false });
  expect(await app.ipc('get_preference', { key: 'k' })).toEqual({ ok: true, value: null });
  expect(await app.ipc('get_queue_items', {})).toEqual({ ok: true, value: [] });
  expect(await app.ipc('get_monitorings_states')).toEqual({ ok: true, value: [] });
  await app.open(page);
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
});
