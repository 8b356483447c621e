// How the viewer writes numbers, ids, sizes and bytes: one place, so that every
// column lines up the same way.

const grouping = new Intl.NumberFormat('en-US');

// 1234567 → "1,234,567".
export function count(value: number): string {
  return grouping.format(value);
}

// A file id or type code as the qpk program prints it: 0x plus upper-case hex,
// ids to 8 digits and types to at least 2.
export function hexId(value: number): string {
  return `0x${value.toString(16).toUpperCase().padStart(8, '0')}`;
}

export function hexType(value: number): string {
  return `0x${value.toString(16).toUpperCase().padStart(2, '0')}`;
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

// 1536 → "1.5 KiB"; bytes below 1 KiB exactly.
export function size(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(value < 10 ? 2 : 1)} ${UNITS[unit]}`;
}

// Original size over stored size, as `qpk info` shows it; "-" when nothing is stored.
export function ratio(uncompressed: number, stored: number): string {
  return stored === 0 ? '-' : (uncompressed / stored).toFixed(3);
}

// "0x1A2b", "1a2b", " 0X1A2B " → 0x1A2B; undefined when it is not a u32 in hex.
export function parseHexId(text: string): number | undefined {
  const digits = text.trim().replace(/^0x/i, '');
  if (!/^[0-9a-f]{1,8}$/i.test(digits)) return undefined;
  return Number.parseInt(digits, 16);
}

// The classic dump: offset, 16 bytes in hex in two groups of 8, the bytes as ASCII.
export function hexDump(bytes: Uint8Array): string {
  const lines: string[] = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, Math.min(at + 16, bytes.length));
    let hex = '';
    let text = '';
    for (let i = 0; i < 16; i += 1) {
      const byte = row[i];
      hex += byte === undefined ? '   ' : `${byte.toString(16).padStart(2, '0')} `;
      if (i === 7) hex += ' ';
      if (byte !== undefined) text += byte >= 0x20 && byte < 0x7f ? String.fromCharCode(byte) : '.';
    }
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex} |${text}|`);
  }
  return lines.join('\n');
}
