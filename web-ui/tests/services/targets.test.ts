import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { albumService } from '@/services/albumService';
import { eventoService } from '@/services/eventoService';
import { buildListQuery, ZERO_STATISTICS } from '@/services/targetService';
import { scriptService } from '../support/http';
import { resetApiState } from '../support/freshPage';

let shell: FakeShell;

beforeEach(() => {
  resetApiState();
  shell = createFakeShell({
    get_token: () => 'tok-1',
    ensure_target_exists: () => null,
    sync_target_stats: () => null,
    sync_target_photos: () => null,
    sync_target_videos: () => null,
  });
  setTransport(shell);
});

const settle = (p: Promise<unknown>) => p.then((value) => ({ value }), (error: unknown) => ({ error }));
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('list pages', () => {
  it.each([
    ['the defaults', {}, { page: 1, perPage: 24, order: 'data_desc' }],
    ['empty filters left out', { search: '', tipo: '', status: '', page: 3 }, { page: 3, perPage: 24, order: 'data_desc' }],
    ['filters kept', { search: 'festa', tipo: 'privado', status: '0', order: 'titulo_asc' }, { page: 1, perPage: 24, order: 'titulo_asc', search: 'festa', tipo: 'privado', status: '0' }],
  ] as const)('send %s', (_what, input, query) => {
    expect(buildListQuery(input)).toEqual(query);
  });

  it('answer only after every item is registered with the back end, failures ignored', async () => {
    let releases = 0;
    shell.handle('ensure_target_exists', (args) =>
      args.targetId === '2' ? Promise.reject('database is locked') : new Promise((r) => setTimeout(() => r(void releases++), 5)),
    );
    scriptService({
      'GET albuns/compartilhados': {
        status: 200,
        data: { data: [{ id: '1', title: 'Festa', slug: 'festa' }, { id: '2', title: '' }, { id: '3', title: 'Ensaio', slug: null }] },
      },
    });
    const reply = await albumService.getCompartilhados({ page: 1 });
    expect(releases).toBe(2);
    expect(reply).toMatchObject({ meta: {}, data: [{ id: '1' }, { id: '2' }, { id: '3' }] });
    expect(shell.callsOf('ensure_target_exists')).toEqual([
      { targetId: '1', targetType: 'album', targetName: 'Festa', slug: 'festa' },
      { targetId: '2', targetType: 'album', targetName: 'Sem título', slug: null },
      { targetId: '3', targetType: 'album', targetName: 'Ensaio', slug: null },
    ]);
  });

  it('fail when the reply holds no list', async () => {
    scriptService({ 'GET events/meus-eventos': { status: 200, data: { success: true, message: 'ok' } } });
    expect(await settle(eventoService.getMeusEventosPaginated())).toHaveProperty('error');
  });
});

describe('name lists', () => {
  it('of events join own events first, each once, and never fail', async () => {
    scriptService({
      'GET events/meus-eventos': { status: 200, data: { data: [{ id: '5', title: 'A' }, { id: '6', title: 'B' }] } },
      'GET events/eventos-participantes': { status: 200, data: [{ id: '6', title: 'B outra' }, { id: '7', title: 'C' }] },
    });
    expect((await eventoService.getAll()).map((e) => e.id)).toEqual(['5', '6', '7']);
    scriptService({ 'GET events/meus-eventos': { status: 500 }, 'GET events/eventos-participantes': { network: 'Network Error' } });
    expect(await eventoService.getAll()).toEqual([]);
  });

  it('of albums fail with the service', async () => {
    scriptService({ 'GET albuns': { status: 500 } });
    expect(await settle(albumService.getAll())).toEqual({ error: expect.objectContaining({ status: 500 }) });
    scriptService({ 'GET albuns': { status: 200, data: 'not a list' } });
    expect(await albumService.getAll()).toEqual([]);
  });
});

describe('one target', () => {
  it.each([
    ['an enveloped album', albumService, { data: { id: '9', title: 'Festa' } }, { value: { id: '9', title: 'Festa' } }],
    ['a bare album', albumService, { id: '9', title: 'Festa' }, { value: { id: '9', title: 'Festa' } }],
    ['a bare event', eventoService, { id: '9', title: 'Corrida' }, { value: { id: '9', title: 'Corrida' } }],
    ['an enveloped event', eventoService, { data: { id: '9' } }, { error: new Error('Evento retornado pela API não possui campo "id" válido') }],
    ['an album without id', albumService, { data: { title: 'x' } }, { error: new Error('Álbum retornado pela API não possui campo "id" válido') }],
  ])('reads %s', async (_what, service, body, outcome) => {
    const base = service === albumService ? 'albuns' : 'events';
    const { sent } = scriptService({ [`GET ${base}/9`]: { status: 200, data: body } });
    expect(await settle(service.getById('9'))).toEqual(outcome);
    expect(sent[0].timeout).toBe(30_000);
  });
});

describe('statistics', () => {
  it('mirror rounded cents and fill what is missing', async () => {
    scriptService({
      'GET albuns/9/estatisticas': {
        status: 200,
        data: { data: { total_fotos: 12, ticket_medio: { default: 19.99, formatted: 'R$ 19,99', currency: 'BRL' }, venda_total_album: { default: 150.5 } } },
      },
    });
    const stats = await albumService.getEstatisticas('9');
    expect(stats).toEqual({ ...ZERO_STATISTICS, total_fotos: 12, ticket_medio: { default: 19.99, formatted: 'R$ 19,99', currency: 'BRL' }, venda_total_album: { default: 150.5 } });
    await flush();
    expect(shell.callsOf('sync_target_stats')[0]).toEqual({
      targetId: '9',
      stats: expect.objectContaining({ total_fotos: 12, ticket_medio_cents: 1999, venda_total_cents: 15050, venda_total_geral_cents: 0, has_comissao: false, total_vendas: 0 }),
    });
  });

  it('are the zero record when the service fails', async () => {
    scriptService({ 'GET events/9/estatisticas': { status: 500 } });
    expect(await eventoService.getEstatisticas('9')).toEqual(ZERO_STATISTICS);
    expect(ZERO_STATISTICS.ticket_medio).toEqual({ default: 0, formatted: 'R$ 0,00', currency: 'BRL' });
  });
});

describe('media', () => {
  it('mirror photos with defaults and only named videos', async () => {
    scriptService({
      'GET albuns/9/fotos/listar/4': { status: 200, data: { data: [{ id: 1, nome: 'a.jpg', preco: { default: 12.5 }, id_pasta: 0 }], meta: { total: 1 } } },
      'GET albuns/9/videos/listar': { status: 200, data: { data: [{ id: 2, nome: '' }, { id: 3, nome: 'v.mp4', duracao: 0 }] } },
    });
    expect((await albumService.getPhotos('9', 1, 500, 4)).meta).toEqual({ total: 1 });
    const videos = await albumService.getVideos('9');
    expect(videos.data).toHaveLength(2);
    await flush();
    expect(shell.callsOf('sync_target_photos')[0].photos).toEqual([
      expect.objectContaining({ id: 1, mini_url: '', med_url: '', arquivo_url: null, preco_cents: 1250, capa_album: false, id_pasta: null }),
    ]);
    expect(shell.callsOf('sync_target_videos')[0].videos).toEqual([expect.objectContaining({ id: 3, duracao: null, tamanho: 0 })]);
  });

  it.each([
    ['one photo', () => albumService.deletePhoto('9', 17), { fotos: ['17'] }],
    ['a batch without photos', () => albumService.deleteMediaBatch('9', [], [8, 9]), { videos: ['8', '9'] }],
    ['a batch of both', () => albumService.deleteMediaBatch('9', ['1'], [2]), { fotos: ['1'], videos: ['2'] }],
  ])('delete %s with ids as text', async (_what, run, body) => {
    const { sent } = scriptService({ 'POST albuns/9/midias/excluir': { status: 200 } });
    await run();
    expect(sent[0].data).toEqual(body);
  });
});
