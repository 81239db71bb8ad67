import { EventEmitter } from 'node:events';

export interface StartOptions {
  /** Cache root; the engine owns DIR/p2p, wipes it at start and removes it at stop. */
  dir: string;
  /** The engine's executable; default $VORNEX_BINARY, else `vornex` on the PATH. */
  binary?: string;
  /** Torrents held at once (-keep); 0: the engine's fallback of 2. Default 1. */
  keep?: number;
  /** Free space in MiB to keep on the cache's file system (-reserve-mb); 0 turns it off. Default 600. */
  reserveMb?: number;
  /** Peer connections per torrent (-conns); 0: the client's default of 50. Default 30. */
  conns?: number;
  /** How long to wait for the base URL before killing the engine. Default 30000. */
  startTimeoutMs?: number;
  /** How long stop() waits after closing stdin before SIGKILL. Default 20000. */
  stopGraceMs?: number;
}

export interface StreamOptions {
  /** Tracker URLs (udp://, http://, https://) used when this request adds the torrent. */
  trackers?: string[];
  /** Index of the file in the torrent (padding files not counted); default: the largest video. */
  index?: number;
}

/** The status route's reply. */
export type Status =
  | { known: false }
  | {
      known: true;
      /** The metadata has arrived. */
      info: boolean;
      /** Established peer connections. */
      peers: number;
      /** Connections to peers that hold every piece. */
      seeds: number;
      /** Useful bytes received since the torrent was added. */
      read: number;
    };

/** The engine's exit code, or the name of the signal that ended it (null if it never ran). */
export type ExitResult = number | NodeJS.Signals | null;

export class VornexError extends Error {
  name: 'VornexError';
  /** 1: the engine could not start; 2: command-line error; null when it did not exit by itself. */
  exitCode: number | null;
  signal: NodeJS.Signals | null;
}

export interface VornexEvents {
  /** One line of the engine's log (standard error), without its newline. */
  log: [line: string];
  exit: [result: ExitResult];
}

export class Vornex extends EventEmitter {
  /** http://127.0.0.1:PORT/TOKEN; keep it secret, it is the engine's only lock. */
  readonly base: string;
  readonly pid: number;
  readonly exited: Promise<ExitResult>;
  streamUrl(infoHash: string, options?: StreamOptions): string;
  statusUrl(infoHash: string): string;
  status(infoHash: string, options?: { signal?: AbortSignal }): Promise<Status>;
  /** Closes stdin (the orderly stop); SIGKILL after stopGraceMs. */
  stop(): Promise<ExitResult>;

  on<K extends keyof VornexEvents>(event: K, listener: (...args: VornexEvents[K]) => void): this;
  once<K extends keyof VornexEvents>(event: K, listener: (...args: VornexEvents[K]) => void): this;
  off<K extends keyof VornexEvents>(event: K, listener: (...args: VornexEvents[K]) => void): this;
}

/**
 * Starts the engine; resolves once it serves. Rejects with a TypeError or RangeError
 * naming the option before anything is spawned; rejects with a VornexError
 * carrying the exit status when the engine does not start.
 */
export function start(options: StartOptions): Promise<Vornex>;
export function streamUrl(base: string, infoHash: string, options?: StreamOptions): string;
export function statusUrl(base: string, infoHash: string): string;
