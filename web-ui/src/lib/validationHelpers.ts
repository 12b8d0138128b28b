import { PHOTO_FORMATS, VIDEO_FORMATS } from '@/config/validation';
import { formatBytes } from '@/validation/rules';

const inList = (list: readonly string[], value: string) => list.includes(value);

export const isValidPhotoExtension = (ext: string) =>
  inList(PHOTO_FORMATS.extensions, ext.toLowerCase());
export const isValidVideoExtension = (ext: string) =>
  inList(VIDEO_FORMATS.extensions, ext.toLowerCase());
export const isValidPhotoMimeType = (mime: string) => inList(PHOTO_FORMATS.mimeTypes, mime);
export const isValidVideoMimeType = (mime: string) => inList(VIDEO_FORMATS.mimeTypes, mime);

export const formatFileSize = (bytes: number) => formatBytes(bytes, 2);
