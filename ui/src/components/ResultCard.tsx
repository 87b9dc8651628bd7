// The outcome of one transaction: good or what went wrong (the engine's message and hint in
// full), the reply time, and the frames that went out and came back.

import type { Result } from '../types';
import { fmtMs } from './format';
import { Frame } from './Frame';
import { Problem } from './Problem';

const KIND_WORDS: Record<string, string> = {
  timeout: 'Time-out', crc: 'CRC error', exception: 'Exception', frame: 'Frame error', transport: 'Line failed',
};

export function ResultCard({ result, framing, children }: { result: Result; framing: 'rtu' | 'tcp'; children?: preact.ComponentChildren }) {
  return (
    <section class={result.ok ? 'result ok' : 'result failed'} aria-label="Result" aria-live="polite">
      <header class="result-head">
        <span class={result.ok ? 'badge good' : 'badge bad'}>{result.ok ? '✓ OK' : `✕ ${KIND_WORDS[result.kind ?? ''] ?? 'Failed'}`}</span>
        <span class="result-request">{result.request}</span>
        <span class="result-ms mono">{result.ms === null ? '' : `${fmtMs(result.ms)} ms`}</span>
        {result.attempts > 1 ? <span class="muted">{result.attempts} attempts</span> : null}
      </header>
      {!result.ok ? <Problem error={result.error ?? ''} hint={result.hint} /> : null}
      <Frame label="TX" hex={result.tx} framing={framing} />
      <Frame label="RX" hex={result.rx} framing={framing} />
      {children}
    </section>
  );
}
