import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCEPTED_FILE_EXTENSIONS } from '@/config/validation';
import i18n from '@/i18n';
import {
  formatDatePTBR,
  localDateToUtcEnd,
  localDateToUtcStart,
  parseSqliteDate,
  safeParseDate,
  safeToISOString,
} from '@/lib/date';
import { getErrorMessage, tError } from '@/lib/errorMessage';
import { formatAlbumStatus } from '@/pages/targetList/albumStatus';
import { hasPhotoNameCollisionAcrossFolders } from '@/pages/target/photoNameCollisions';
import { setTransport } from '@/lib/shell';
import { createFakeShell } from '../support/fakeShell';
import { canAccessTarget, getAccessDeniedReason } from '@/lib/targetAccess';
import { openExternalUrl } from '@/services/systemService';
import {
  formatFileSize,
  isValidPhotoExtension,
  isValidPhotoMimeType,
  isValidVideoExtension,
  isValidVideoMimeType,
} from '@/lib/validationHelpers';
import { formatBytes } from '@/validation/rules';

describe('accepted media', () => {
  it.each([
    [isValidPhotoExtension, ['jpg', 'JPG', 'jpeg', 'JpEg'], ['png', 'heic', 'mp4', '']],
    [isValidVideoExtension, ['mp4', 'MOV', 'mov'], ['avi', 'jpg', 'mkv']],
    [isValidPhotoMimeType, ['image/jpeg', 'image/jpg'], ['image/png', 'IMAGE/JPEG', 'video/mp4']],
    [isValidVideoMimeType, ['video/mp4', 'video/quicktime'], ['video/x-msvideo', 'image/jpeg']],
  ])('%o accepts exactly its table', (check, accepted, refused) => {
    for (const v of accepted) expect(check(v), v).toBe(true);
    for (const v of refused) expect(check(v), v).toBe(false);
  });

  it('offers the four extensions to the picker, photos first', () => {
    expect(ACCEPTED_FILE_EXTENSIONS).toBe('.jpg,.jpeg,.mp4,.mov');
  });
});

describe('sizes', () => {
  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [0.5, '0,5 Bytes'],
    [1023, '1.023 Bytes'],
    [1024, '1 KB'],
    [1536, '1,5 KB'],
    [1048576, '1 MB'],
    [1234567, '1,18 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [1024 ** 4 * 3.25, '3,25 TB'],
  ])('formatFileSize(%d) is %j', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });

  it('writes sizes in the interface language', async () => {
    await i18n.changeLanguage('en');
    try {
      expect([formatFileSize(1023), formatFileSize(1536), formatBytes(1234567, 1)]).toEqual(['1,023 Bytes', '1.5 KB', '1.2 MB']);
    } finally {
      await i18n.changeLanguage('pt');
    }
  });

  it.each([
    [1234567, 0, '1 MB'],
    [1234567, 1, '1,2 MB'],
    [1234567, -3, '1 MB'],
    [1500, 3, '1,465 KB'],
  ])('formatBytes(%d, %d) is %j', (bytes, decimals, text) => {
    expect(formatBytes(bytes, decimals)).toBe(text);
  });
});

describe('dates', () => {
  const NOW = Date.UTC(2024, 4, 10, 15, 0, 0);
  beforeEach(() => {
    vi.useFakeTimers({ now: NOW, toFake: ['Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ['2024-05-10 12:30:00', '2024-05-10T12:30:00.000Z'],
    ['2024-05-10T12:30:00', '2024-05-10T12:30:00.000Z'],
    ['2024-05-10T12:30:00Z', '2024-05-10T12:30:00.000Z'],
    ['2024-05-10T12:30:00+02:00', '2024-05-10T10:30:00.000Z'],
    // a negative offset is a "-" at or after the 11th character: kept
    ['2024-05-10T09:30:00-03:00', '2024-05-10T12:30:00.000Z'],
    ['2024-05-10T12:30:00.250Z', '2024-05-10T12:30:00.250Z'],
    // up to 5 minutes ahead stays; more is taken as now
    ['2024-05-10 15:04:59', '2024-05-10T15:04:59.000Z'],
    ['2024-05-10 15:10:00', '2024-05-10T15:00:00.000Z'],
  ])('parseSqliteDate(%j) is %s', (text, iso) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(parseSqliteDate(text)?.toISOString()).toBe(iso);
  });

  it.each([[''], [null], ['not a date'], ['2024-13-45 99:00:00']])('parseSqliteDate(%j) is null', (text) => {
    expect(parseSqliteDate(text)).toBeNull();
  });

  it.each([
    [new Date(NOW), new Date(NOW).toISOString()],
    [NOW, new Date(NOW).toISOString()],
    ['  2024-05-10 12:30:00  ', '2024-05-10T12:30:00.000Z'],
    ['May 10, 2024 12:30:00 GMT', '2024-05-10T12:30:00.000Z'],
    [null, null],
    [undefined, null],
    ['   ', null],
    [new Date(NaN), null],
    [Infinity, null],
    [{}, null],
    ['garbage', null],
  ])('safeParseDate(%j) gives %j', (value, iso) => {
    expect(safeParseDate(value)?.toISOString() ?? null).toBe(iso);
    expect(safeToISOString(value)).toBe(iso);
  });

  it.each([
    ['2024-05-10', '2024-05-10 03:00:00', '2024-05-11 02:59:59'],
    ['2024-12-31', '2024-12-31 03:00:00', '2025-01-01 02:59:59'],
    ['', '', ''],
    ['10/05/2024', '', ''],
  ])('the local day %j runs from %j to %j UTC', (day, start, end) => {
    expect(localDateToUtcStart(day)).toBe(start);
    expect(localDateToUtcEnd(day)).toBe(end);
  });

  it.each([
    ['pt', '2024-05-10 15:04:05', true, '10/05/2024, 12:04:05'],
    ['pt', '2024-05-10 15:04:05', false, '10/05, 12:04'],
    ['en', '2024-05-10 15:04:05', true, '05/10/2024, 12:04:05 PM'],
    ['pt', new Date(Date.UTC(2024, 0, 2, 3, 4, 5)), true, '02/01/2024, 00:04:05'],
    ['pt', '', true, '-'],
    ['pt', null, true, '-'],
    ['pt', 'ontem', true, '-'],
    ['pt', new Date(NaN), true, '-'],
  ])('in %s, formatDatePTBR(%j, %s) is %j', async (lang, input, seconds, text) => {
    await i18n.changeLanguage(lang);
    expect(formatDatePTBR(input, seconds)).toBe(text);
  });
});

describe('error texts', () => {
  class HttpError extends Error {}
  const circular: Record<string, unknown> = {};
  circular.self = circular;

  it.each([
    ['a text', 'Token não encontrado', 'Token não encontrado'],
    ['a blank text', '   ', 'fallback'],
    ['an error', new HttpError('Network Error'), 'Network Error'],
    ['an error without message', new Error(''), 'fallback'],
    ['a message field', { message: 'Falhou', error: 'x' }, 'Falhou'],
    ['an error field', { message: ' ', error: 'Sem acesso' }, 'Sem acesso'],
    ['a cause text', { cause: 'Tempo esgotado' }, 'Tempo esgotado'],
    ['a cause object', { cause: { message: 'ECONNRESET' } }, 'ECONNRESET'],
    // the back end's error object shows as its message, never as JSON
    ['an application error', { Database: 'disk I/O error' }, 'disk I/O error'],
    ['an application error as JSON text', '{"Validation":"Monitoramento bloqueado: pasta dentro de outra"}', 'Monitoramento bloqueado: pasta dentro de outra'],
    ['an error carrying an application error', new Error('{"Network":"HTTP 500"}'), 'HTTP 500'],
    ['an application error with an empty message', { Internal: '' }, 'fallback'],
    ['a one-key object of another kind', { Other: 'x' }, '{"Other":"x"}'],
    ['a JSON-looking text that is no error', '{não é json', '{não é json'],
    ['an empty object', {}, 'fallback'],
    ['an empty list', [], 'fallback'],
    ['a list', ['a'], '["a"]'],
    ['a circular object', circular, 'fallback'],
    ['null', null, 'fallback'],
    ['a number', 42, 'fallback'],
  ])('getErrorMessage of %s', (_what, error, text) => {
    expect(getErrorMessage(error, 'fallback')).toBe(text);
  });

  it('tError translates only a text that is exactly a key', async () => {
    await i18n.changeLanguage('en');
    expect(tError('Erro inesperado', 'x')).toBe('Unexpected error');
    expect(tError(new Error('Erro inesperado: disco'), 'x')).toBe('Erro inesperado: disco');
    expect(tError({ Io: 'x' }, 'x')).toBe('x');
    expect(tError({ Validation: 'Erro inesperado' }, 'x')).toBe('Unexpected error');
    expect(tError(null, 'Tentar novamente')).toBe('Try again');
  });
});

describe('photo names across folders', () => {
  it.each([
    ['the same name in two folders, any case', ['/a/IMG_1.JPG', '/b/img_1.jpg'], true],
    ['Windows separators', ['C:\\fotos\\a\\x.jpeg', 'C:\\fotos\\b\\X.JPEG'], true],
    ['a root name and a folder name', ['x.jpg', '/a/x.jpg'], true],
    ['the same name twice in one folder', ['/a/x.jpg', '/a/x.jpg'], false],
    ['videos never', ['/a/v.mp4', '/b/v.mp4'], false],
    ['names starting with the dot', ['/a/.jpg', '/b/.jpg'], false],
    ['different names', ['/a/1.jpg', '/b/2.jpg'], false],
    ['nothing', [], false],
  ])('%s: %j', (_what, paths, collides) => {
    expect(hasPhotoNameCollisionAcrossFolders(paths)).toBe(collides);
  });
});

describe('target access', () => {
  const refused = { is_owner: false, is_admin: false, is_subscribed: false };
  it.each([
    ['no record', null, true, null],
    ['the owner', { ...refused, is_owner: true }, true, null],
    ['a subscriber', { ...refused, is_subscribed: true }, true, null],
    ['a record without the flags', { subscription_status: '1' }, true, null],
    ['a record missing one flag', { is_owner: false, is_admin: false }, true, null],
    ['a refused subscription', { ...refused, subscription_status: '1' }, false, 'Sua inscrição está marcada como "Recusado". Confirme no painel para liberar o acesso.'],
    ['a numeric status code', { ...refused, subscription_status: 4 }, false, 'Sua inscrição está marcada como "Faltou". Confirme no painel para liberar o acesso.'],
    ['an unknown status', { ...refused, subscription_status: '3' }, false, 'Sua inscrição neste destino não está confirmada. Confirme no painel para liberar o acesso.'],
    ['no status', refused, false, 'Você não está inscrito neste destino. Solicite acesso ao organizador.'],
    ['an empty status', { ...refused, subscription_status: '' }, false, 'Você não está inscrito neste destino. Solicite acesso ao organizador.'],
  ])('%s', (_what, record, allowed, reason) => {
    expect(canAccessTarget(record)).toBe(allowed);
    expect(getAccessDeniedReason(record)).toBe(reason);
  });
});

describe('publication status', () => {
  it.each([
    [1, 'ONLINE', 'Publicado'],
    [1, 'ativo', 'Publicado'],
    [1, 'Rascunho', 'Rascunho'],
    [0, 'Inativo', 'Offline'],
    [0, 'offline', 'Offline'],
    [2, 'online', 'online'],
  ])('status %d with %j shows %j', (status, description, text) => {
    expect(formatAlbumStatus(status, description)).toBe(text);
  });
});

describe('external links', () => {
  it('go through the back end, whose refusal reaches the caller', async () => {
    const shell = createFakeShell({ open_url: () => null });
    setTransport(shell);
    await openExternalUrl('https://tovrel.com/album/x');
    expect(shell.callsOf('open_url')).toEqual([{ url: 'https://tovrel.com/album/x' }]);
    shell.handle('open_url', () => {
      throw 'URL não permitida';
    });
    await expect(openExternalUrl('file:///etc/passwd')).rejects.toBe('URL não permitida');
  });
});
