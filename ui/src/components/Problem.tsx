// An engine message with its hint, in the page's words (messages.ts): settings named as the
// page names them, texts for another system put in this one's terms, the rest unchanged.

import { phrase } from '../messages';

export interface ProblemProps {
  error: string;
  hint?: string | null;
  /** A short word for what kind of failure it was: timeout, exception, crc... */
  kind?: string | null;
  compact?: boolean;
  id?: string;
}

export function Problem({ error, hint, kind, compact, id }: ProblemProps) {
  return (
    <div class={compact ? 'problem compact' : 'problem'} role="alert" id={id}>
      <span class="problem-icon" aria-hidden="true">!</span>
      <div class="problem-text">
        <p class="problem-error">
          {kind ? <span class="problem-kind">{kind}</span> : null}
          {phrase(error)}
        </p>
        {hint ? <p class="problem-hint">{phrase(hint)}</p> : null}
      </div>
    </div>
  );
}
