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

/**
 * A codec family a client plays, as the probe and HLS routes read `caps`:
 * h264 (8-bit H.264), h264-10 (10-bit H.264; it does not stand for h264 too),
 * hevc, av1, vp9 for video; aac, mp3, opus, flac for audio. The engine copies
 * a track the client plays into the HLS segments, transcodes audio it does not
 * play to AAC, and refuses a file whose video it does not play (it never
 * transcodes video).
 */
export type Cap = 'h264' | 'h264-10' | 'hevc' | 'av1' | 'vp9' | 'aac' | 'mp3' | 'opus' | 'flac';

export interface MediaOptions extends StreamOptions {
  /**
   * What the client plays: an array, or a comma-separated string such as
   * "h264,aac". Ask the browser that will play (MediaSource.isTypeSupported),
   * not this process. Absent or empty: the engine's default
   * h264, vp9, av1, aac, mp3, opus, flac. A name not in Cap is refused with a
   * RangeError before any request.
   */
  caps?: readonly Cap[] | string;
  /**
   * The language whose audio track becomes the default, compared as it is with
   * the file's track languages, which are mostly ISO 639-2 ("eng", "fre", "jpn").
   */
  lang?: string;
}

export interface RequestOptions {
  signal?: AbortSignal;
  /**
   * Ends the request after this many milliseconds with a VornexError whose
   * status is null. Default: none; the engine's own limits end a probe
   * (no metadata within 75 s: status 504).
   */
  timeoutMs?: number;
}

export interface ProbeOptions extends MediaOptions, RequestOptions {}

/**
 * What the engine does with a track. direct: the stream route's bytes as they
 * are; copy: remuxed into the HLS segments; transcode: audio re-encoded to AAC
 * (or, for video, the reason the file is refused); none: left out.
 */
export type TrackPlan = 'direct' | 'copy' | 'transcode' | 'none';

interface TrackBase {
  /** The stream's index in the file. */
  index: number;
  /** FFmpeg's short name: h264, hevc, ac3, subrip, ... */
  codec: string;
  /** e.g. "High", "Main 10", "LC"; empty when unknown. */
  profile: string;
  /** As the file labels it, mostly ISO 639-2; empty when unknown. */
  language: string;
  title: string;
  default: boolean;
  forced: boolean;
  /** The RFC 6381 name (e.g. "avc1.64001E"); empty when the worker could not tell. */
  codecs: string;
  plan: TrackPlan;
}

export interface VideoTrack extends TrackBase {
  kind: 'video';
  bitDepth: number;
  width: number;
  height: number;
}

export interface AudioTrack extends TrackBase {
  kind: 'audio';
  channels: number;
  sampleRate: number;
}

export interface SubtitleTrack extends TrackBase {
  kind: 'subtitle';
  /** The track as WebVTT, where the engine offers it (text subtitles). */
  vtt?: string;
  /** Fields later engines may add. */
  [field: string]: unknown;
}

export interface OtherTrack extends TrackBase {
  kind: 'other';
}

export type ProbeTrack = VideoTrack | AudioTrack | SubtitleTrack | OtherTrack;

/**
 * How the file plays in the client that asked. audio: the stream index of the
 * audio track heard first (lang's, else the file's default, else the first),
 * -1 when there is none.
 */
export type ProbePlan =
  | {
      mode: 'direct';
      /** The stream route; a video element plays it as its source. */
      url: string;
      audio: number;
      reason?: string;
    }
  | {
      mode: 'hls';
      /** The HLS master playlist, for the same caps. */
      url: string;
      audio: number;
      reason?: string;
    }
  | {
      /** Neither plays. */
      mode: 'refuse';
      reason: string;
      audio: number;
      url?: undefined;
    };

/** The probe route's reply. */
export interface Probe {
  /** FFmpeg's demuxer name, e.g. "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2". */
  container: string;
  /** Seconds; 0 when unknown. */
  duration: number;
  /** The file has a keyframe index (Matroska Cues, an MP4's sample table) to cut HLS segments at. */
  keyframeIndex: boolean;
  tracks: ProbeTrack[];
  /** Subtitle files of the torrent (.srt, .ass, .ssa, .vtt), those beside the video first. */
  sidecars: ProbeSidecar[];
  plan: ProbePlan;
}

/** A subtitle file of the torrent, served as UTF-8 WebVTT whatever its charset. */
export interface ProbeSidecar {
  /** The file's index in the torrent. */
  file: number;
  /** Its base name. */
  name: string;
  /** From a name like film.fr.srt; "" when none. */
  language: string;
  /** Its WebVTT URL, for a <track>. */
  vtt: string;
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
  /**
   * The HTTP status of a refused request, null otherwise (as for timeoutMs).
   * From probe and the HLS routes: 404 no such file, 422 not readable as media
   * or not as HLS, 501 media worker not installed, 503 too many media jobs at
   * once (see retryAfter), 504 no metadata in time, 507 storage almost full.
   */
  status: number | null;
  /** The engine's reply to a refused request, e.g. "this device is almost out of storage". */
  reason: string | null;
  /** Seconds to wait before asking again, when the engine said (503). */
  retryAfter: number | null;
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
  probeUrl(infoHash: string, options?: MediaOptions): string;
  /** The HLS master playlist; a file that cannot be served as HLS answers 422 with the reason. */
  hlsUrl(infoHash: string, options?: MediaOptions): string;
  /** Rejects with a VornexError carrying the HTTP status and the engine's reason when the reply is not 200. */
  status(infoHash: string, options?: RequestOptions): Promise<Status>;
  /**
   * Adds the torrent if needed, waits for its metadata and reads the file's
   * head and index through the media worker. A bad info hash, index, caps or
   * lang rejects with a TypeError or RangeError before any request; a refusal
   * of the engine's rejects like status().
   */
  probe(infoHash: string, options?: ProbeOptions): Promise<Probe>;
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
export function probeUrl(base: string, infoHash: string, options?: MediaOptions): string;
export function hlsUrl(base: string, infoHash: string, options?: MediaOptions): string;
