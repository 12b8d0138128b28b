import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, render } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import type { ListTarget } from '@/pages/targetList/MediaTable';
import { AlbumTable } from '@/pages/targetList/targetTables';
import { settle } from './deferred';

/** One page of an album or event table, every row action going to `onRowClick`. */
export async function mountTargetTable(
  data: ListTarget[],
  { Table = AlbumTable, client = new QueryClient(), onRowClick = () => {} }: { Table?: typeof AlbumTable; client?: QueryClient; onRowClick?: (t: ListTarget) => void } = {},
) {
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
        <Table
          data={data}
          loading={false}
          error={null}
          pagination={{ current_page: 1, last_page: 1, total: data.length, per_page: 24 }}
          onPageChange={() => {}}
          onPerPageChange={() => {}}
          onRowClick={onRowClick}
          onConfigureFolder={onRowClick}
        />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  await act(() => settle(40));
}
