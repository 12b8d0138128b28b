import { useQuery } from '@tanstack/react-query';
import { albumService } from '@/services/albumService';
import { eventoService } from '@/services/eventoService';

/** Every album and every event of the photographer, shared through the query cache. */
export function useAlbums() {
  return useQuery({ queryKey: ['albums'], queryFn: () => albumService.getAll(), staleTime: 300_000 });
}

export function useEventos() {
  return useQuery({ queryKey: ['eventos'], queryFn: () => eventoService.getAll(), staleTime: 300_000 });
}
