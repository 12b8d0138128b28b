// Flags are emoji: where no colour emoji font is installed they draw as empty boxes, so the
// language switcher shows the language code there instead.

// The measure's answer, once made.
export const flagEmoji: { drawable: boolean | null } = { drawable: null };

/** True when a flag emoji draws in colour (a colour emoji font is present). Measured once. */
export function canDrawFlagEmoji(): boolean {
  if (flagEmoji.drawable !== null) return flagEmoji.drawable;
  flagEmoji.drawable = false;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = 24;
    canvas.height = 24;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) return flagEmoji.drawable;
    context.textBaseline = 'top';
    context.font = '20px sans-serif';
    context.fillText('\u{1F1E7}\u{1F1F7}', 0, 0);
    const pixels = context.getImageData(0, 0, 24, 24).data;
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, g, b, a] = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]];
      // Boxes and letters draw in the text colour (black); a flag has colour.
      if (a > 0 && (Math.abs(r - g) > 30 || Math.abs(g - b) > 30 || Math.abs(r - b) > 30)) {
        flagEmoji.drawable = true;
        break;
      }
    }
  } catch {
    flagEmoji.drawable = false;
  }
  return flagEmoji.drawable;
}
