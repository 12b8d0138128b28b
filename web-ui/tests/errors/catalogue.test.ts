import { describe, expect, it } from 'vitest';
import {
  AuthError,
  ERROR_REGISTRY,
  ErrorCode,
  getErrorCategory,
  getErrorDefinition,
  getErrorsByCategory,
  isRecoverable,
  isRetryable,
  MonitorError,
  MultipartError,
  NetworkError,
  QueueError,
  StorageError,
  SystemError,
  toTovrelError,
  TovrelError,
  UploadError,
  ValidationError,
} from '@/errors';

const CATEGORIES = ['validation', 'upload', 'multipart', 'queue', 'monitor', 'auth', 'storage', 'network', 'system'];

describe('catalogue', () => {
  it('has 78 unique codes in code order, in nine categories of the expected sizes', () => {
    const codes = ERROR_REGISTRY.map((e) => e.code);
    expect(codes).toHaveLength(78);
    expect(new Set(codes).size).toBe(78);
    expect([...codes].sort()).toEqual(codes);
    const sizes = CATEGORIES.map((c) => getErrorsByCategory(c).length);
    expect(sizes).toEqual([12, 12, 8, 8, 7, 9, 8, 6, 8]);
  });

  it('names every member after its category and gives every code texts to show', () => {
    for (const [member, code] of Object.entries(ErrorCode)) {
      expect(member.split('_')[0].toLowerCase(), code).toBe(getErrorCategory(code));
      const entry = getErrorDefinition(code);
      expect(entry.code).toBe(code);
      for (const text of [entry.userMessage, entry.recoveryHint, entry.technicalMessage]) expect(text.trim()).not.toBe('');
    }
    expect(Object.keys(ErrorCode)).toHaveLength(78);
  });

  it('keeps the quoted texts', () => {
    expect(getErrorDefinition('ERR_1001').technicalMessage).toBe('File type not supported');
    expect(getErrorDefinition('ERR_1008').recoveryHint).toBe('Remova caracteres especiais: / \\ < > : " | ? *');
    expect(getErrorDefinition('ERR_9008')).toMatchObject({ userMessage: 'Erro interno', recoveryHint: 'Erro de comunicação interno. Reinicie o app' });
  });

  it.each([
    ['ERR_4005', 'queue'],
    ['ERR_9008', 'system'],
    ['ERR_1001', 'validation'],
    ['ERR_8', 'network'],
    ['ERR_0001', 'system'],
    ['E_4005', 'system'],
    ['', 'system'],
  ])('the category of %j is %s', (code, category) => {
    expect(getErrorCategory(code)).toBe(category);
  });

  it.each([
    ['ERR_6001', 'auth', 'critical'],
    ['ERR_9004', 'system', 'critical'],
    ['ERR_2010', 'upload', 'high'],
    ['ERR_3001', 'multipart', 'high'],
    ['ERR_1002', 'validation', 'medium'],
    ['ERR_4001', 'queue', 'medium'],
    ['ERR_5001', 'monitor', 'low'],
    ['ERR_7001', 'storage', 'low'],
    ['ERR_8006', 'network', 'low'],
  ])('the definition of %s is %s with severity %s', (code, category, severity) => {
    expect(getErrorDefinition(code)).toMatchObject({ code, category, severity });
  });

  it('answers the fixed unknown definition for a code it does not hold', () => {
    expect(getErrorDefinition('ERR_1999')).toEqual({
      code: 'ERR_9001',
      technicalMessage: 'Unknown error',
      userMessage: 'Erro desconhecido',
      category: 'system',
      severity: 'critical',
      recoveryHint: 'Tente novamente ou contate o suporte',
    });
  });

  it('selects the system codes for an unknown category name', () => {
    expect(getErrorsByCategory('nonsense').map((e) => e.code)).toEqual(getErrorsByCategory('system').map((e) => e.code));
    expect(getErrorsByCategory('queue').every((e) => e.code.startsWith('ERR_4'))).toBe(true);
  });

  const notRetryable = ['ERR_6001', 'ERR_6004', 'ERR_2003', 'ERR_4007', 'ERR_7001', 'ERR_2012', 'ERR_9004', 'ERR_9003'];
  const notRecoverable = ['ERR_9002', 'ERR_9003', 'ERR_7007'];
  it.each(ERROR_REGISTRY.map((e) => e.code))('retry and recovery rules of %s', (code) => {
    const category = getErrorCategory(code);
    const retry = category === 'network' || (category !== 'validation' && !notRetryable.includes(code));
    expect(isRetryable(code)).toBe(retry);
    expect(isRecoverable(code)).toBe(category === 'validation' || !notRecoverable.includes(code));
  });
});

describe('error classes', () => {
  it('a base error takes its defaults from the code', () => {
    const cause = new RangeError('fora');
    const e = new TovrelError({ code: 'ERR_2002', message: 'PUT timed out', cause, context: { uploadId: 'u' } });
    expect(e).toBeInstanceOf(Error);
    expect(e).toMatchObject({
      name: 'TovrelError',
      code: 'ERR_2002',
      category: 'upload',
      message: 'PUT timed out',
      userMessage: 'PUT timed out',
      context: { uploadId: 'u' },
      recoverable: true,
      retryable: false,
      severity: 'medium',
      recoveryHint: 'O upload será retentado automaticamente',
    });
    expect(e.timestamp).toBeTypeOf('number');
    expect(String(e)).toBe('[TovrelError ERR_2002] PUT timed out');
    expect(e.isCausedBy(RangeError)).toBe(true);
    expect(e.isCausedBy(TypeError)).toBe(false);
    expect(e.toJSON()).toMatchObject({
      name: 'TovrelError',
      code: 'ERR_2002',
      category: 'upload',
      userMessage: 'PUT timed out',
      cause: { name: 'RangeError', message: 'fora', stack: cause.stack },
    });
    expect(new TovrelError({ code: 'ERR_1001', message: 'x' }).toJSON().cause).toBeUndefined();
  });

  it.each([
    ['ERR_1001', 'low', 'Corrija os dados e tente novamente'],
    ['ERR_6002', 'high', 'Faça login novamente para continuar'],
    ['ERR_9001', 'critical', 'Reinicie o aplicativo'],
    ['ERR_8001', 'medium', 'Verifique sua conexão com a internet'],
    ['ERR_3002', 'medium', 'O upload será retentado automaticamente'],
    ['ERR_7002', 'medium', 'Libere espaço em disco'],
    ['ERR_5003', 'medium', 'Verifique as permissões da pasta'],
    ['ERR_4004', 'medium', undefined],
  ])('an instance of %s has severity %s and hint %j', (code, severity, hint) => {
    const e = new TovrelError({ code, message: 'm' });
    expect(e.severity).toBe(severity);
    expect(e.recoveryHint).toBe(hint);
  });

  it.each([
    ['ValidationError', new ValidationError('ERR_1002', 'big'), 'ERR_1002', 'Arquivo inválido', false, false],
    ['UploadError', new UploadError('ERR_2001', 'm'), 'ERR_2001', 'Erro no upload', true, true],
    ['MultipartError', new MultipartError('ERR_3002', 'm'), 'ERR_3002', 'Erro no upload de vídeo', true, true],
    ['QueueError', new QueueError('ERR_4004', 'm'), 'ERR_4004', 'Erro na fila de upload', true, true],
    ['QueueError', new QueueError('ERR_4001', 'm'), 'ERR_4001', 'Erro na fila de upload', true, false],
    ['MonitorError', new MonitorError('ERR_5003', 'm'), 'ERR_5003', 'Erro ao monitorar pasta', true, true],
    ['MonitorError', new MonitorError('ERR_5001', 'm'), 'ERR_5001', 'Erro ao monitorar pasta', true, false],
    ['AuthError', new AuthError('ERR_6002', 'm'), 'ERR_6002', 'Erro de autenticação', true, false],
    ['StorageError', new StorageError('ERR_7003', 'm'), 'ERR_7003', 'Erro de armazenamento', true, true],
    ['StorageError', new StorageError('ERR_7001', 'm'), 'ERR_7001', 'Erro de armazenamento', true, false],
    ['NetworkError', new NetworkError('m'), 'ERR_8001', 'Erro de conexão', true, true],
    ['SystemError', new SystemError('m'), 'ERR_9001', 'Erro do sistema', false, false],
  ])('%s (%s) has its defaults', (name, e, code, userMessage, recoverable, retryable) => {
    expect(e).toBeInstanceOf(TovrelError);
    expect({ name: e.name, code: e.code, userMessage: e.userMessage, recoverable: e.recoverable, retryable: e.retryable }).toEqual({
      name,
      code,
      userMessage,
      recoverable,
      retryable,
    });
  });

  it('keeps the context a typed error is given', () => {
    expect(new UploadError('ERR_2004', 'm', { fileName: 'a.jpg' }).context).toEqual({ fileName: 'a.jpg' });
    expect(new NetworkError('m', new Error('c'), { url: '/x' }).context).toEqual({ url: '/x' });
  });

  const existing = new AuthError('ERR_6002', 'expired');
  const plain = new TypeError('bad');
  it.each([
    ['a catalogued error as it is', existing, (e: TovrelError) => expect(e).toBe(existing)],
    ['an error with its message and as cause', plain, (e: TovrelError) => expect(e).toMatchObject({ code: 'ERR_2004', message: 'bad', cause: plain, context: { k: 1 } })],
    ['a text as the message', 'falhou', (e: TovrelError) => expect(e).toMatchObject({ code: 'ERR_2004', message: 'falhou' })],
    ['anything else under originalError', { Io: 'x' }, (e: TovrelError) => expect(e).toMatchObject({ message: 'Unknown error occurred', context: { k: 1, originalError: { Io: 'x' } } })],
  ])('from() takes %s', (_what, value, check) => {
    check(TovrelError.from(value, 'ERR_2004', { k: 1 }));
  });

  it('from() defaults to the unknown code', () => {
    expect(TovrelError.from('x').code).toBe('ERR_9001');
  });

  it.each([
    ['an error', plain, 'bad', plain, {}],
    ['a text', 'falhou', 'falhou', undefined, {}],
    ['a number', 7, 'Unknown error occurred', undefined, { originalError: 7 }],
  ])('toTovrelError turns %s into a SystemError', (_what, value, message, cause, context) => {
    const e = toTovrelError(value);
    expect(e).toBeInstanceOf(SystemError);
    expect(e).toMatchObject({ code: 'ERR_9001', message, context, recoverable: false });
    expect(e.cause).toBe(cause);
  });
});
