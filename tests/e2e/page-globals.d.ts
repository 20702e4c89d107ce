// What the launcher's page finds on its window: the bridge object of the window shell (or of
// qmx-web-bridge's init script), as the page's tests call it from page.evaluate.
export {};

declare global {
  interface Window {
    __QMX__: {
      invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
      transformCallback(callback: (value: never) => void, once?: boolean): number;
      unregisterCallback(id: number): void;
    };
  }
}
