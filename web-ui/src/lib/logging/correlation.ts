// One process-wide correlation id: operations that overlap in time share the one set last.
let currentId: string | null = null;

export const CorrelationManager = {
  generate(): string {
    return `${Date.now()}-${Math.random().toString(36).slice(2, 11)}`;
  },
  get(): string | null {
    return currentId;
  },
  set(id: string): void {
    currentId = id;
  },
  clear(): void {
    currentId = null;
  },
  async run<T>(id: string, action: () => Promise<T> | T): Promise<T> {
    const previous = currentId;
    currentId = id;
    try {
      return await action();
    } finally {
      currentId = previous;
    }
  },
  runSync<T>(id: string, action: () => T): T {
    const previous = currentId;
    currentId = id;
    try {
      return action();
    } finally {
      currentId = previous;
    }
  },
  runWithNew<T>(action: () => Promise<T> | T): Promise<T> {
    return CorrelationManager.run(CorrelationManager.generate(), action);
  },
  runWithNewSync<T>(action: () => T): T {
    return CorrelationManager.runSync(CorrelationManager.generate(), action);
  },
  getOrCreate(): string {
    currentId ??= CorrelationManager.generate();
    return currentId;
  },
};
