// The interface's only file-type rule; the back end checks again and decides sizes.
export const PHOTO_FORMATS = {
  extensions: ['jpg', 'jpeg'],
  mimeTypes: ['image/jpeg', 'image/jpg'],
} as const;

export const VIDEO_FORMATS = {
  extensions: ['mp4', 'mov'],
  mimeTypes: ['video/mp4', 'video/quicktime'],
} as const;

/** The upload tab's picker: ".jpg,.jpeg,.mp4,.mov", photos first. */
export const ACCEPTED_FILE_EXTENSIONS = [...PHOTO_FORMATS.extensions, ...VIDEO_FORMATS.extensions]
  .map((ext) => `.${ext}`)
  .join(',');
