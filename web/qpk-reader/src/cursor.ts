import { QpkError } from './error.js';

// The longest line `line` reads: far beyond any header line a server sends.
const MAX_LINE = 8192;

// A little-endian reader over a byte range of the archive. Offsets in its messages
// are absolute archive offsets, so that a fault points at the byte that holds it.
export class ByteCursor {
  private readonly view: DataView;
  private position = 0;

  // `data` sits at absolute offset `base` of `what` (the record or region read).
  constructor(
    private readonly data: Uint8Array,
    private readonly base: number,
    private readonly what: string,
  ) {
    this.view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  }

  // The absolute offset of the next byte to read.
  get offset(): number {
    return this.base + this.position;
  }

  get remaining(): number {
    return this.data.length - this.position;
  }

  u8(field: string): number {
    return this.view.getUint8(this.take(1, field));
  }

  u16(field: string): number {
    return this.view.getUint16(this.take(2, field), true);
  }

  u32(field: string): number {
    return this.view.getUint32(this.take(4, field), true);
  }

  // A u64 as a number: exact up to 2^53, which no offset inside a real archive
  // reaches; larger values stay larger than any file and fail the range checks.
  u64(field: string): number {
    // Two halves, not a BigInt: index pages are read by the thousand.
    const at = this.take(8, field);
    return this.view.getUint32(at, true) + this.view.getUint32(at + 4, true) * 2 ** 32;
  }

  // The next `length` bytes as a view into the cursor's buffer, not a copy.
  bytes(length: number, field: string): Uint8Array {
    const at = this.take(length, field);
    return this.data.subarray(at, at + length);
  }

  // Whether the next bytes equal `expected`; reads nothing, allocates nothing.
  startsWith(expected: Uint8Array): boolean {
    if (expected.length > this.remaining) return false;
    for (let i = 0; i < expected.length; ++i) {
      if (this.data[this.position + i] !== expected[i]) return false;
    }
    return true;
  }

  // The text up to the next CRLF, which is passed over, as Latin-1 (HTTP header
  // bytes); a line with no CRLF before the end is a fault.
  line(field: string): string {
    const end = Math.min(this.data.length, this.position + MAX_LINE);
    for (let at = this.position; at + 1 < end; ++at) {
      if (this.data[at] === 0x0d && this.data[at + 1] === 0x0a) {
        const text = String.fromCharCode(...this.data.subarray(this.position, at));
        this.position = at + 2;
        return text;
      }
    }
    throw new QpkError(`${this.what}: ${field} at offset ${this.offset} has no CRLF within ${MAX_LINE} bytes`);
  }

  skip(length: number, field: string): void {
    this.take(length, field);
  }

  // → the relative position of `length` bytes that are there, advancing past them.
  private take(length: number, field: string): number {
    if (length > this.remaining) {
      throw new QpkError(
        `${this.what}: field '${field}' at offset ${this.offset} needs ${length} bytes, ` +
          `but only ${this.remaining} remain`,
      );
    }
    const at = this.position;
    this.position += length;
    return at;
  }
}
