import type { EventSink, Transport } from '@/lib/shell/transport';

// The in-page shell of unit tests: each test scripts the commands it needs. A handler's
// return value is the reply; a thrown or rejected value is the command's raw error. Arguments
// and replies pass through JSON, as they do on the wire.

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeShell extends Transport {
  readonly calls: FakeCall[];
  callsOf(cmd: string): Record<string, unknown>[];
  handle(cmd: string, handler: FakeHandler): void;
  emit(event: string, payload?: unknown): void;
  /** Event names the interface is subscribed to right now. */
  listening(): string[];
}

export const notFound = (cmd: string) => `Command ${cmd} not found`;

const wire = (value: unknown) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

export function createFakeShell(handlers: Record<string, FakeHandler> = {}): FakeShell {
  const table = new Map<string, FakeHandler>(Object.entries(handlers));
  const subscriptions = new Map<number, string>();
  const calls: FakeCall[] = [];
  let sink: EventSink | undefined;
  let nextEventId = 1;

  table.set('plugin:event|listen', (args) => {
    const id = nextEventId++;
    subscriptions.set(id, String(args.event));
    return id;
  });
  table.set('plugin:event|unlisten', (args) => {
    subscriptions.delete(Number(args.eventId));
    return null;
  });

  return {
    kind: 'fake',
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    handle: (cmd, handler) => void table.set(cmd, handler),
    emit: (event, payload = null) => sink?.(event, wire(payload)),
    listening: () => [...new Set(subscriptions.values())],
    async invoke(cmd, args) {
      const sent = wire(args) as Record<string, unknown>;
      calls.push({ cmd, args: sent });
      const handler = table.get(cmd);
      if (!handler) throw notFound(cmd);
      try {
        return wire(await handler(sent));
      } catch (error) {
        throw wire(error);
      }
    },
    connectEvents(s) {
      sink = s;
    },
  };
}
