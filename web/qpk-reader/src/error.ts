// The one error type of the package: every failure to fetch, parse, check or
// decode an archive rejects with it, and its message says what was wrong and where.
export class QpkError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'QpkError';
  }
}
