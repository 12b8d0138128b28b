// A target's key in the interface's stores: kind, colon, remote id. It is never parsed back;
// whoever holds a key keeps the target record beside it.

export type TargetType = 'album' | 'evento';
export type TargetKey = `${TargetType}:${string}`;

export function createTargetKey(type: TargetType, id: string | number): TargetKey {
  return `${type}:${String(id)}`;
}

export function createTargetKeyFromTarget(target: { type: TargetType; id: string | number }): TargetKey {
  return createTargetKey(target.type, target.id);
}
