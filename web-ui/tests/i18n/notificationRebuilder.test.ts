import { beforeEach, describe, expect, it } from 'vitest';
import i18n from '@/i18n';
import {
  localizeNotificationData,
  rebuildNotificationMessage,
  rebuildNotificationTitle,
} from '@/i18n/notificationRebuilder';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

describe('notification title', () => {
  it.each([
    ['en', 'completed', 1, 'Casamento', '1 file uploaded for Casamento'],
    ['pt', 'completed', 1, 'Casamento', '1 arquivo enviado para Casamento'],
    ['pt', 'discovered', 12, '', '12 arquivos detectados'],
    ['fr', 'enqueued', 2, 'Festa', '2 fichiers en file pour Festa'],
    ['es', 'uploading', 1, null, 'Subiendo 1 archivo'],
    ['it', 'error', 3, undefined, '3 errori'],
    ['en', 'duplicate', 0, '', '0 duplicates ignored'],
    ['pt', 'invalid', 1, '', '1 arquivo inválido'],
    // kinds the back end may add later read as generic notifications
    ['pt', 'cleanup', 4, 'Álbum X', '4 notificações para Álbum X'],
    ['en', 'constructor', 1, '', '1 notification'],
  ])('in %s, %s × %d (%j) reads %j', async (lang, type, count, target, expected) => {
    await i18n.changeLanguage(lang);
    expect(rebuildNotificationTitle(type, count, target)).toBe(expected);
  });
});

describe('notification message', () => {
  it.each([
    ['pt', ['a.jpg', 'b.jpg', 'c.jpg'], 10, 'a.jpg, b.jpg, c.jpg... e mais 7'],
    ['en', ['a.jpg', 'b.jpg', 'c.jpg'], 10, 'a.jpg, b.jpg, c.jpg… and 7 more'],
    ['pt', ['a.jpg', 'b.jpg'], 2, 'a.jpg, b.jpg'],
    ['pt', ['a.jpg'], undefined, 'a.jpg'],
    ['pt', [], 5, ''],
    ['pt', null, 5, ''],
  ])('in %s, %j of %j reads %j', async (lang, preview, total, expected) => {
    await i18n.changeLanguage(lang);
    expect(rebuildNotificationMessage(preview, total)).toBe(expected);
  });

  it('localizes a copy of the data, taking an absent count as 1', async () => {
    await i18n.changeLanguage('en');
    const data = { title: '1 arquivo enviado', message: 'x', target_name: 'Casamento', preview: ['IMG_1.JPG'], files: [] };
    expect(localizeNotificationData('completed', data)).toEqual({
      ...data,
      title: '1 file uploaded for Casamento',
      message: 'IMG_1.JPG',
    });
    expect(data.title).toBe('1 arquivo enviado');
    expect(localizeNotificationData('error', { count: 5, preview: ['a', 'b'] }).message).toBe('a, b… and 3 more');
  });
});
