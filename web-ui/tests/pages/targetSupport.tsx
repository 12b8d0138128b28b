import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useNavigate } from 'react-router-dom';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeHandler, type FakeShell } from '../support/fakeShell';
import TargetPage from '@/pages/target/TargetPage';
import { resetFolderDiscoveries } from '@/services/folderCacheService';
import { scriptService, type Reply, type SentRequest } from '../support/http';

// The target page under its two routes, with a scripted back end and web service.

export const album = (over: Record<string, unknown> = {}) => ({
  id: 'a1',
  title: 'Casamento Ana e Pedro',
  slug: 'casamento-ana-pedro',
  is_owner: true,
  is_admin: true,
  is_subscribed: true,
  fotos: [],
  videos: [],
  ...over,
});

export const emptyStats = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0];

/** Back-end answers every target page needs; a test adds or replaces its own. */
export function targetShell(extra: Record<string, FakeHandler> = {}): FakeShell {
  resetFolderDiscoveries();
  const shell = createFakeShell({
    get_token: () => 'tok-1',
    get_target_from_cache: () => null,
    ensure_target_exists: () => null,
    get_cached_folders: () => [],
    get_uploads_stats: () => emptyStats,
    get_preference: () => null,
    sync_target_stats: () => null,
    sync_target_photos: () => null,
    sync_target_videos: () => null,
    get_monitorings_states: () => [],
    save_system_logs: () => null,
    ...extra,
  });
  setTransport(shell);
  return shell;
}

type Routes = Record<string, Reply | ((req: SentRequest) => Reply)>;

/** The web service for album a1 (or event e1): the record, no statistics and no media. */
export function targetService(record: Record<string, unknown> | null, routes: Routes = {}) {
  const id = String(record?.id ?? 'a1');
  const base = record?.kind === 'evento' ? 'events' : 'albuns';
  return scriptService({
    // An event comes bare, an album in its envelope.
    [`GET ${base}/${id}`]: record
      ? { status: 200, data: base === 'events' ? record : { success: true, data: record } }
      : { status: 404, data: { message: 'Álbum não encontrado' } },
    [`GET ${base}/${id}/estatisticas`]: { status: 200, data: { data: { total_fotos: 0, total_videos: 0 } } },
    [`GET ${base}/${id}/fotos/listar`]: { status: 200, data: { data: [] } },
    [`GET ${base}/${id}/videos/listar`]: { status: 200, data: { data: [] } },
    ...routes,
  });
}

let go: (to: string) => void = () => {};

function Navigator() {
  const navigate = useNavigate();
  go = (to) => navigate(to);
  return null;
}

/** Navigates inside the mounted page's router. */
export const navigateTo = (to: string) => go(to);

export function mountTarget(entry: string | { pathname: string; search?: string; state?: unknown }) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[entry]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
        <Navigator />
        <Routes>
          <Route path="/upload/album/:albumId" element={<TargetPage />} />
          <Route path="/upload/evento/:eventoId" element={<TargetPage />} />
          <Route path="*" element={<p>fora</p>} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

export const selectedTab = () => screen.getAllByRole('tab').find((tab) => tab.getAttribute('aria-selected') === 'true')?.textContent;
