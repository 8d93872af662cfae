% The configuration commands in Octave against the simulator: what they read, and writes
% confirmed by the instrument's echo (read back through the cache).
assert(kivomex('time'));

% 'signal': the offered streams, enables read, written and echoed.
names = kivomex('signal', 3);
assert(isequal(names, {'HW Status', 'raw', 'stim', 'emg', 'hi-res', 'hifreq', 'lfp', 'spk'}));
both = kivomex('signal', [3 40]);
assert(iscell(both) && isequal(size(both), [1 2]) && isequal(both{2}, names));
en = kivomex('signal', [3 40], 'emg');
assert(isa(en, 'int32') && isequal(en, int32([0 0])));
kivomex('signal', [3 40], 'emg', 1);
assert(isequal(kivomex('signal', [3 40], 'emg'), int32([1 1])));
kivomex('signal', [3 40], 'emg', [0 1]);
assert(isequal(kivomex('signal', [3 40], 'emg'), int32([0 1])));
kivomex('signal', 40, 'emg', 0);
expect_error(@() kivomex('signal', [1 2 3], 'raw', [1 0]), 'size of electrodes and enables values must match');
expect_error(@() kivomex('signal', 'foo'), 'invalid : foo');
d = kivomex('signal', 'digin');
assert(isa(d, 'int32') && d == 1);
kivomex('signal', 'digin', 0);
assert(kivomex('signal', 'digin') == 0);
kivomex('signal', 'digin', 1);
assert(kivomex('signal', 'digin') == 1);

% 'filter': types, selections with their descriptors, a selection written and echoed.
assert(isequal(kivomex('filter', 'list', 1), {'lfp', 'spike'}));
[sel, descs] = kivomex('filter', 'list', 1, 'spike');
assert(sel == 2 && isequal(size(descs), [3 1]));
assert(isequal(fieldnames(descs)', {'label', 'lowCutoff', 'highCutoff', 'center', 'centerOrder', ...
  'centerFlags', 'lowOrder', 'lowFlags', 'highOrder', 'highFlags', 'maxStages', 'numStages', 'sos'}));
assert(strcmp(descs(2).label, '250 Hz high-pass') && descs(2).lowCutoff == 250);
assert(isequal(size(descs(2).sos), [descs(2).numStages 6]));
assert(all(descs(2).sos(:, 4) == 1) && isequal(descs(2).sos(:, 3), descs(2).sos(:, 1)));
assert(isequal(size(descs(1).sos), [0 6]));
[sel, one] = kivomex('filter', 'list', 1, 'spike', 3);
assert(isequal(size(one), [1 1]) && strcmp(one.label, '750 Hz high-pass'));
expect_error(@() kivomex('filter', 'list', 1, 'spike', 0), 'Invalid selection');
kivomex('filter', 'set', 1, 'spike', 3);
assert(kivomex('filter', 'list', 1, 'spike') == 3);
kivomex('filter', 'set', 1, 'spike', 2);
expect_error(@() kivomex('filter', 'set', 1, 'spike', 0), 'Invalid filter selection.');
custom = struct('label', 'mine', 'center', 0, 'lowCutoff', 300, 'highCutoff', 0, 'centerOrder', 0, ...
  'lowOrder', 2, 'highOrder', 0, 'numStages', 1, 'sos', [0.5 0.25 0.5 1 -0.1 0.2]);
kivomex('filter', 'custom', 1, 'spike', custom);   % unconfirmed: nothing to see here
expect_error(@() kivomex('filter', 'custom', 1, 'spike', rmfield(custom, 'sos')), 'invalid sos struct: sos');

% 'spike-thresh': read, written (unconfirmed), then seen in the instrument's report.
[lo, up] = kivomex('spike-thresh', [1 40]);
assert(isequal(lo, [-1000 -1000]) && isequal(up, [1000 1000]));
kivomex('spike-thresh', [1 40], [-50 -60], [70 80]);
kivomex('spike-thresh', 2, -90);
pause(0.5);
[lo, up] = kivomex('spike-thresh', [1 40 2]);
assert(isequal(lo, [-50 -60 -90]) && isequal(up, [70 80 1000]));
[lo, up] = kivomex('spike-thresh', 10241);
assert(lo == -6554 && up == 6554);
expect_error(@() kivomex('spike-thresh', 0, -50), 'invalid electrode');
expect_error(@() kivomex('spike-thresh', 0), 'electrode not found');

% 'digout': checks (the word the instrument receives is checked by the namespace tests).
kivomex('digout', [1 5], [1 255]);
expect_error(@() kivomex('digout', 6, 1), 'invalid output.');
expect_error(@() kivomex('digout', [1 2], 1), 'outputs and values sizes must match');

% 'fastsettle': selection, names and duration; a new selection and duration echoed.
[s, fsnames, dur] = kivomex('fastsettle', 'digin', 1);
assert(s == 1 && isequal(fsnames, {'None'; 'Digital In 1'; 'Digital In 2'}) && dur == 1);
[s, fsnames, dur] = kivomex('fastsettle', 'digin', 1, 2, 2.5);
assert(s == 2 && dur == 2.5);
[s, fsnames, dur] = kivomex('fastsettle', 'digin', 1);
assert(s == 2 && dur == 2.5);
expect_error(@() kivomex('fastsettle', 'digin', 1, 2, 0.05), 'fast settle duration must be greater than 0.10');
[s, fsnames, dur] = kivomex('fastsettle', 'stim', 33);
assert(s == 1 && isequal(fsnames, {'Off'; 'On'}) && abs(dur - 0.5) < 1e-7);
expect_error(@() kivomex('fastsettle', 'stim', 10241), 'analog I/O does not support fast settle');
expect_error(@() kivomex('fastsettle', 'stim', 65), 'invalid electrode - 65');

% 'adc2phys': the ADC resolution selection.
assert(kivomex('adc2phys', 1) == 1);
kivomex('adc2phys', 1, 2);
assert(kivomex('adc2phys', 1) == 2);
expect_error(@() kivomex('adc2phys', 1, 3), 'Selection must be between 1 and 3');

% 'lowcorner': fixed on the last front end; an unknown electrode warns and is skipped.
lastwarn('');
assert(kivomex('lowcorner', [1 9999]) == 2);
assert(~isempty(strfind(lastwarn(), 'Electrode ID 9999 is invalid')));
kivomex('lowcorner', 1, 3);
assert(kivomex('lowcorner', 1) == 3);
lastwarn('');
kivomex('lowcorner', 40);
assert(~isempty(strfind(lastwarn(), 'The hardware filter low corner for electrode 40 is fixed')));
