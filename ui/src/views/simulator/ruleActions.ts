// Fault rules and connection rules sent to the engine: a server's rules (the simulator's own
// route for the first server, the plant's for the others), a device's rules, and a TCP
// server's connection rules. Each sends only what changed (the engine merges faults key by
// key, and keeps a server's keys left out), shows the answer at once, and throws the engine's
// refusal to the caller, which shows it beside what caused it.

import { api } from '../../api';
import { deviceFaults, followGenerators } from '../../state/plant';
import { followsFirstServer, refreshSim, serverObject, simState } from '../../state/sim';
import type { ConnectionRules, FaultRule, SimFaults } from '../../types';
import { changeDevice } from './plantActions';

function notKnown(): Error {
  return new Error('The server is not known yet; try again in a moment.');
}

/** The followed server's rules, the whole list in place of the old one. */
export async function saveServerRules(rules: FaultRule[]) {
  let faults: SimFaults | undefined;
  if (followsFirstServer()) {
    faults = (await api.simFaults({ rules })).faults;
  } else {
    const server = serverObject();
    if (!server) throw notKnown();
    await api.plantServer({ id: server.id, faults: { rules } });
  }
  // The rules show as sent until the next state brings them as the engine keeps them (a seed
  // it made up included).
  const s = simState.value;
  if (s) simState.value = { ...s, faults: { ...s.faults, ...(faults ?? { rules }) } };
  refreshSim();
}

/** A device's own rules, the whole list in place of the old one. */
export async function saveDeviceRules(at: { server: string; unit: number }, rules: FaultRule[]) {
  await changeDevice({ ...at, faults: { rules } });
  if (deviceFaults.value) deviceFaults.value = { ...deviceFaults.value, rules };
  // The plant document holds the rules as the engine keeps them, seeds it made up included.
  await followGenerators(true);
}

/** Changes some of the followed server's connection rules. */
export async function saveConnectionRules(patch: Partial<ConnectionRules>) {
  const server = serverObject();
  if (!server) throw notKnown();
  try {
    await api.plantServer({ id: server.id, ...patch });
  } finally {
    refreshSim();
  }
}
