// The running follower, for actions that want their effect seen at once.

import type { Follower } from './follower';

let current: Follower | null = null;

export function setFollower(f: Follower) {
  current = f;
}

/** Ask the engine for its state now rather than at the next turn. */
export function refreshSoon() {
  current?.poke();
}
