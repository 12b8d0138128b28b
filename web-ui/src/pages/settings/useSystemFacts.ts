import { useEffect, useState } from 'react';
import { getDatabasePath, initUserDatabase } from '@/services/databaseService';
import { getSystemInfo } from '@/services/systemService';

interface SystemInfo {
  os: string;
  os_version: string;
  arch: string;
  hostname: string;
}
export interface DatabaseFacts {
  path: string | null;
  directory: string | null;
  exists: boolean;
  dir_exists: boolean;
  size_bytes: number;
  size_mb: number;
}

/** System information, and the database facts of the signed-in user (creating a missing database). */
export function useSystemFacts(user: { id: number | string; nome: string; email: string } | null) {
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [db, setDb] = useState<DatabaseFacts | null>(null);
  const [loading, setLoading] = useState(true);
  const id = user ? String(user.id) : null;
  const name = user?.nome;
  const email = user?.email;
  useEffect(() => {
    let live = true;
    setLoading(true);
    void (async () => {
      try {
        const sys = await getSystemInfo<SystemInfo>();
        if (live) setInfo(sys);
      } catch (e) {
        console.error('[Settings] erro ao ler informações do sistema:', e);
      }
      if (id) {
        try {
          let facts = await getDatabasePath<DatabaseFacts>(id);
          if (facts && !facts.exists) {
            try {
              await initUserDatabase({ userId: id, userName: name ?? '', userEmail: email ?? '' });
              facts = await getDatabasePath<DatabaseFacts>(id);
            } catch (e) {
              console.error('[Settings] erro ao criar o banco de dados:', e);
            }
          }
          if (live) setDb(facts);
        } catch (e) {
          console.error('[Settings] erro ao ler o banco de dados:', e);
        }
      }
      if (live) setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [id, name, email]);
  return { info, db, loading };
}

