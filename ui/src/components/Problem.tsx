// An engine message with its hint, shown as the engine wrote them.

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
          {error}
        </p>
        {hint ? <p class="problem-hint">{hint}</p> : null}
      </div>
    </div>
  );
}
