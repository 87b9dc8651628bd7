// Ready-made blocks for the demo line's instruments, offered when the page has no blocks yet.

import type { BlockDef, RowDef } from '../../state/setup';
import { newBlockId } from '../../state/setup';

const f32 = (label: string): RowDef => ({ format: 'f32', order: 'ABCD', label, scale: null, decimals: null });
const tenths = (label: string): RowDef => ({ format: 's16', order: 'ABCD', label, scale: 0.1, decimals: null });

export function energyMeter(): BlockDef {
  const labels = ['Voltage L1 (V)', 'Voltage L2 (V)', 'Voltage L3 (V)', 'Current L1 (A)', 'Current L2 (A)', 'Current L3 (A)',
    'Active power (kW)', 'Reactive power (kvar)', 'Apparent power (kVA)', 'Power factor', 'Frequency (Hz)', 'Energy import (kWh)'];
  const rows: Record<number, RowDef> = {};
  labels.forEach((label, i) => (rows[i * 2] = f32(label)));
  return { id: newBlockId(), name: 'Energy meter', slave: 1, function: 4, address: 0, quantity: 24, intervalMs: 1000, enabled: true, rows };
}

export function temperatureController(): BlockDef {
  return {
    id: newBlockId(), name: 'Temperature controller', slave: 2, function: 3, address: 0, quantity: 9, intervalMs: 1000, enabled: true,
    rows: {
      0: tenths('Process value (°C)'),
      1: tenths('Setpoint (°C)'),
      2: { format: 'u16', order: 'ABCD', label: 'Output (%)', scale: 0.1, decimals: null },
      3: { format: 'u16', order: 'ABCD', label: 'Mode: 0 off, 1 auto, 2 manual', scale: null, decimals: null },
      4: { format: 'u16', order: 'ABCD', label: 'Manual output (%)', scale: 0.1, decimals: null },
      5: tenths('High alarm (°C)'),
      6: tenths('Low alarm (°C)'),
      7: { format: 'bin', order: 'ABCD', label: 'Status bits', scale: null, decimals: null },
      8: { format: 'u16', order: 'ABCD', label: 'Seconds since power-up', scale: null, decimals: null },
    },
  };
}

export function flowMeter(): BlockDef {
  return {
    id: newBlockId(), name: 'Flow meter', slave: 3, function: 3, address: 0, quantity: 10, intervalMs: 1000, enabled: true,
    rows: {
      0: { format: 'f32', order: 'CDAB', label: 'Flow rate (m³/h)', scale: null, decimals: null },
      2: { format: 'f64', order: 'CDAB', label: 'Total volume (m³)', scale: null, decimals: 3 },
      6: { format: 'u32', order: 'CDAB', label: 'Pulse count', scale: null, decimals: null },
      8: { format: 'u16', order: 'ABCD', label: 'Status', scale: null, decimals: null },
      9: { format: 'u16', order: 'ABCD', label: 'Pipe size (mm)', scale: null, decimals: null },
    },
  };
}
