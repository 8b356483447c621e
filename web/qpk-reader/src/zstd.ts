// Turns an entry's stored zstd frame back into its data. The frame is walked
// first (header and block headers, no decoding), so that a frame that is not
// exactly the stored bytes, or whose header disagrees with the index, is refused
// before any output is allocated; libzstd, compiled to WebAssembly, then decodes
// into exactly the indexed size and fails rather than write past it.
import { ZSTDDecoder } from 'zstddec';

import { ByteCursor } from './cursor.js';
import type { QpkEntry } from './entry-index.js';
import { QpkError } from './error.js';
import { describeEntry } from './format.js';

const ZSTD_MAGIC = 0xfd2fb528;
// Skippable frames carry a magic from 0x184D2A50 to 0x184D2A5F.
const SKIPPABLE_MAGIC_MASK = 0xfffffff0;
const SKIPPABLE_MAGIC = 0x184d2a50;
const MAX_BLOCK_SIZE = 128 * 1024;

// The WebAssembly decoder's memory is 32-bit and stops growing at 2 GiB, and its
// allocator then fails quietly: a frame and its data that need more than this
// together are refused rather than handed to it.
const MAX_DECODE_BYTES = 1024 * 1024 * 1024;

// A zstd block costs at least 4 bytes (a 3-byte header and one RLE byte) and yields
// at most 128 KiB, so no frame decodes to more than this many times its length.
const ZSTD_MAX_EXPANSION = 32 * 1024;

// What walking a frame found: its length, the content size its header declares,
// and the most bytes its blocks can regenerate.
interface FrameInfo {
  frameSize: number;
  contentSize: number | undefined;
  outputBound: number;
}

// Walks the frame at the start of `stored` → its length and declared size; a frame
// cut short or malformed throws QpkError with `where` and the field.
function inspectFrame(stored: Uint8Array, base: number, where: string): FrameInfo {
  const r = new ByteCursor(stored, base, `${where}: zstd frame`);
  const magic = r.u32('magic');
  if ((magic & SKIPPABLE_MAGIC_MASK) >>> 0 === SKIPPABLE_MAGIC) {
    r.skip(r.u32('skippable_size'), 'skippable_data');
    return { frameSize: r.offset - base, contentSize: 0, outputBound: 0 };
  }
  if (magic !== ZSTD_MAGIC) {
    throw new QpkError(`${where}: stored bytes are not a zstd frame (unknown magic)`);
  }
  const descriptor = r.u8('frame_header_descriptor');
  if ((descriptor & 0x08) !== 0) {
    throw new QpkError(`${where}: zstd frame header is invalid (reserved bit set)`);
  }
  const singleSegment = (descriptor & 0x20) !== 0;
  const sizeFlag = descriptor >> 6;
  if (!singleSegment) r.skip(1, 'window_descriptor');
  r.skip([0, 1, 2, 4][descriptor & 0x03]!, 'dictionary_id');
  let contentSize: number | undefined;
  if (sizeFlag === 0) {
    contentSize = singleSegment ? r.u8('frame_content_size') : undefined;
  } else if (sizeFlag === 1) {
    contentSize = r.u16('frame_content_size') + 256;
  } else if (sizeFlag === 2) {
    contentSize = r.u32('frame_content_size');
  } else {
    contentSize = r.u64('frame_content_size');
  }
  let outputBound = 0;
  for (let last = false; !last;) {
    const low = r.u16('block_header');
    const header = low | (r.u8('block_header') << 16);
    last = (header & 1) !== 0;
    const type = (header >> 1) & 3;
    const size = header >>> 3;
    if (type === 3) throw new QpkError(`${where}: zstd frame holds a reserved block type`);
    if (size > MAX_BLOCK_SIZE) {
      throw new QpkError(`${where}: zstd block of ${size} bytes exceeds ${MAX_BLOCK_SIZE}`);
    }
    r.skip(type === 1 ? 1 : size, 'block_content');
    // Raw and RLE blocks regenerate their size field; a compressed one up to a block.
    outputBound += type === 2 ? MAX_BLOCK_SIZE : size;
  }
  if ((descriptor & 0x04) !== 0) r.skip(4, 'content_checksum');
  return { frameSize: r.offset - base, contentSize, outputBound };
}

// Decodes entries' frames once the WebAssembly decoder has started.
export class FrameDecoder {
  private constructor(private readonly zstd: ZSTDDecoder) {}

  private static started: Promise<FrameDecoder> | undefined;

  // Instantiates the WebAssembly decoder once per page or process.
  static load(): Promise<FrameDecoder> {
    FrameDecoder.started ??= (async () => {
      const zstd = new ZSTDDecoder();
      try {
        await zstd.init();
      } catch (cause) {
        FrameDecoder.started = undefined;
        throw new QpkError(`cannot start the zstd decoder: ${String(cause)}`, { cause });
      }
      return new FrameDecoder(zstd);
    })();
    return FrameDecoder.started;
  }

  // The data of `entry` of the archive named `archive`, from its stored bytes:
  // decoded when compressed, else a copy, so that no caller holds a view into the
  // buffer they came in.
  decodeEntry(entry: QpkEntry, stored: Uint8Array, archive: string): Uint8Array {
    if (!entry.compressed) return stored.slice();
    const where = `${archive}: entry ${describeEntry(entry.namespace, entry.fileId)}`;
    return this.decode(stored, entry.uncompressedSize, entry.dataOffset, where);
  }

  // Decodes `stored`, found at archive offset `base`, to exactly `size` bytes;
  // `where` names the entry in messages.
  decode(stored: Uint8Array, size: number, base: number, where: string): Uint8Array {
    if (stored.length + size > MAX_DECODE_BYTES) {
      throw new QpkError(
        `${where}: ${size} bytes from a ${stored.length}-byte zstd frame are more than the ` +
          `${MAX_DECODE_BYTES} bytes this reader decodes at once`,
      );
    }
    const frame = inspectFrame(stored, base, where);
    if (frame.frameSize !== stored.length) {
      throw new QpkError(
        `${where}: stored bytes hold a ${frame.frameSize}-byte zstd frame and ` +
          `${stored.length - frame.frameSize} bytes more`,
      );
    }
    if (frame.contentSize !== undefined && frame.contentSize !== size) {
      throw new QpkError(`${where}: zstd frame declares ${frame.contentSize} bytes, the index ${size}`);
    }
    // A lying size must not make us allocate what no frame of this length can fill.
    if (size > stored.length * ZSTD_MAX_EXPANSION) {
      throw new QpkError(`${where}: the index claims ${size} bytes from a ${stored.length}-byte zstd frame`);
    }
    if (size === 0) {
      // The decoder cannot be given an empty output; a frame of empty raw or RLE
      // blocks is the only one that surely decodes to nothing.
      if (frame.outputBound !== 0) {
        throw new QpkError(`${where}: zstd frame decodes to more than 0 bytes`);
      }
      return new Uint8Array(0);
    }
    let data: Uint8Array;
    try {
      // libzstd fails with an error (which the wrapper turns into a short result)
      // rather than write more than `size` bytes.
      data = this.zstd.decode(stored, size);
    } catch (cause) {
      throw new QpkError(`${where}: zstd frame does not decode (${String(cause)})`, { cause });
    }
    if (data.length !== size) {
      throw new QpkError(`${where}: zstd frame does not decode to its ${size} bytes`);
    }
    return data;
  }
}
