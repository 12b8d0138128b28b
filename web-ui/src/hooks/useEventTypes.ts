import { useQuery } from '@tanstack/react-query';
import { getEventTypes } from '@/services/logService';

/** The distinct activity-log event types, for the log page's filter. */
export function useEventTypes(options: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: ['event-types'],
    queryFn: getEventTypes,
    enabled: options.enabled ?? true,
    staleTime: 60_000,
    gcTime: 300_000,
  });
}
