export const SUBSCRIPTION_STATUS_LABELS: Record<string, string> = {
  '0': 'Solicitado',
  '1': 'Recusado',
  '2': 'Desistiu antes',
  '4': 'Faltou',
};

export interface TargetAccessFlags {
  is_owner?: boolean | null;
  is_admin?: boolean | null;
  is_subscribed?: boolean | null;
  subscription_status?: string | number | null;
}

/**
 * Refused only when all three flags are explicitly false: records from caches or endpoints
 * without the flags pass, and the back end still refuses through its own access signal.
 */
export function canAccessTarget(target: TargetAccessFlags | null | undefined): boolean {
  if (!target) return true;
  const flags = [target.is_owner, target.is_admin, target.is_subscribed];
  if (flags.some((flag) => flag === true)) return true;
  return !flags.every((flag) => flag === false);
}

/** Why access is refused, shown untranslated; null when access is allowed. */
export function getAccessDeniedReason(target: TargetAccessFlags | null | undefined): string | null {
  if (canAccessTarget(target)) return null;
  const status = target?.subscription_status;
  if (status !== null && status !== undefined && String(status) !== '') {
    const label = SUBSCRIPTION_STATUS_LABELS[String(status)];
    if (label) return `Sua inscrição está marcada como "${label}". Confirme no painel para liberar o acesso.`;
    return 'Sua inscrição neste destino não está confirmada. Confirme no painel para liberar o acesso.';
  }
  return 'Você não está inscrito neste destino. Solicite acesso ao organizador.';
}
