// Fault rules and connection rules sent to the engine: a server's rules (the simulator's own
// route for the first server, the plant's for the others), a device's rules, and a TCP
// server's connection rules. Each sends only what changed (the engine merges faults key by
// key, and keeps a server's keys left out), shows the answer at once, and throws the engine's
// refusal to the caller, which shows it beside what caused it.

import { api } from '../../api';
import { deviceAddress, deviceFaults, followGenerators } from '../../state/plant';
import { followsFirstServer, refreshSim, serverObject, simState } from '../../state/sim';
import type { ConnectionRules, FaultRule, SimFaults } from '../../types';
import { changeDevice } from './plantActions';

function notKnown(): Error {
  return new Error('The server is not known yet; try again in a moment.');
}

/**
 * What sends rules to the server followed now, even once another is shown (an undo comes
 * later): the whole list in place of the old one.
 */
export function serverRulesSaver(): (rules: FaultRule[]) => Promise<void> {
  const first = followsFirstServer();
  const id = serverObject()?.id;
  return async (rules) => {
    let faults: SimFaults | undefined;
    if (first) {
      faults = (await api.simFaults({ rules })).faults;
    } else {
      if (id === undefined) throw notKnown();
      await api.plantServer({ id, faults: { rules } });
    }
    // The rules show as sent until the next state brings them as the engine keeps them (a
    // seed it made up included).
    const s = simState.value;
    if (s && first === followsFirstServer() && id === serverObject()?.id) simState.value = { ...s, faults: { ...s.faults, ...(faults ?? { rules }) } };
    refreshSim();
  };
}

/** A device's own rules, the whole list in place of the old one. */
export async function saveDeviceRules(at: { server: string; unit: number }, rules: FaultRule[]) {
  await changeDevice({ ...at, faults: { rules } });
  const shown = deviceAddress();
  if (deviceFaults.value && shown?.server === at.server && shown.unit === at.unit) deviceFaults.value = { ...deviceFaults.value, rules };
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
