// Placeholder until the routed application lands: shows that the interface loaded.
export default function App() {
  return (
    <main className="flex min-h-screen items-center justify-center">
      <p className="text-muted-foreground">Carregando aplicativo...</p>
    </main>
  );
}
