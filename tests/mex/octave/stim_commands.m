% The stimulation commands in Octave against the simulator (2 front ends, both able to
% stimulate; clock at a tenth of real time): settings read, written and echoed; strings and
% sequences that reach the instrument show as stimulation waveforms of their electrode, and
% the global enable they switched on goes off again; refusals name their fault.
assert(kivomex('time'));

% Polls f() until it holds, for up to `seconds`.
function ok = eventually(f, seconds)
  ok = false;
  for k = 1:ceil(seconds / 0.05)
    if f()
      ok = true;
      return;
    end
    pause(0.05);
  end
end

% The global enable.
assert(isequal(kivomex('stim', 'enable'), 0));
kivomex('stim', 'enable', 1);
assert(isequal(kivomex('stim', 'enable'), 1));

% The resolution (front end 1 has the selection, front end 2 has not): changed only while
% stimulation is disabled.
assert(kivomex('stim', 'res', 1) == 1);
expect_error(@() kivomex('stim', 'res', 1, 2), ...
  'stim must be disabled to change stim resolution, see kivomex(''stim'', ''enable'')');
kivomex('stim', 'enable', 0);
kivomex('stim', 'res', 1, 2);
assert(kivomex('stim', 'res', 1) == 2);
kivomex('stim', 'res', 1, 1);
expect_error(@() kivomex('stim', 'res', 1, 5), 'Selection must be between 1 and 5');   % four choices
expect_error(@() kivomex('stim', 'res', 33), 'electrode 33 does not support ADC resolution changes');

% The front end's own stimulation enable.
assert(kivomex('stim', 'module-enable', 33) == 0);
assert(kivomex('stim', 'module-enable', 33, 1) == 1);
assert(kivomex('stim', 'module-enable', 33) == 1);
expect_error(@() kivomex('stim', 'module-enable', 10241), 'electrode 10241 does not support stim');

% A stimulation string: the enable goes on, the electrode's stimulation waveform comes back,
% and after the train (10 ms) and 100 ms more the enable is off again.
kivomex('signal', [4 40], 'stim', 1);
kivomex('stimdata', [4 40]);
kivomex('stim', 'Elect=4,40;TL=10,10;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0');
got = [0; 0];                                 % each read empties the buffers: add up
for k = 1:60
  got = got + kivomex('stimdata', [4 40]);
  if all(got >= 1), break; end
  pause(0.05);
end
assert(all(got >= 1));
assert(eventually(@() kivomex('stim', 'enable') == 0, 3));
expect_error(@() kivomex('stim', 'Elect=4,100;TL=10,10;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0'), ...
  'stim string included invalid electrode(s)');
expect_error(@() kivomex('stim', 'Elect=4;Freq=-5'), 'invalid stim command');
assert(kivomex('stim', 'enable') == 0);     % a refused string leaves the enable as it was

% A sequence: two items (10 ticks cathodic, 20 ticks anodic), twice, on electrode 4.
item = struct('length', {10, 20}, 'pol', {1, 0}, 'ampl', 20, 'enable', 1, 'ampSelect', 0, ...
              'fs', 0, 'delay', 0);
request = struct('elec', 4, 'period', 300, 'repeats', 2, 'action', 'immed', 'seq', item);
kivomex('stimseq', request);
assert(eventually(@() kivomex('stimdata', 4) >= 1, 3));
assert(eventually(@() kivomex('stim', 'enable') == 0, 3));

% Refused sequences send nothing.
bad = {
  setfield(request, 'repeats', 4096), 'invalid repeats. Must be less than 4096.'
  setfield(request, 'elec', 514), 'invalid electrode IDs.'
  setfield(request, 'period', 29), 'Total sequence duration must be less than period.'
  setfield(request, 'action', 'later'), ...
    'invalid action string.  Must be one of ''immed'', ''curcyc'', ''allcyc'', ''trigger'', or ''at-time'''
  rmfield(request, 'period'), 'bad period'
  setfield(request, 'seq', setfield(item, {2}, 'ampl', 101)), ...
    'stim seq item [2]: ''ampl'' field [101.000000] is invalid - (must be an integer from 0 through 100)'
};
kivomex('stimdata', 4);
for k = 1:size(bad, 1)
  expect_error(@() kivomex('stimseq', bad{k, 1}), bad{k, 2});
end
pause(0.3);
assert(kivomex('stimdata', 4) == 0);

% The calibration table: read, written and read back, a calibration run started.
c = kivomex('stim', 'calib', 1);
assert(isa(c.timestamp, 'uint32') && isa(c.data, 'uint16') && isequal(size(c.data), [640 1]));
c.timestamp = uint32(1000);
c.data = uint16(0:639)';
kivomex('stim', 'calib', 1, c);
assert(eventually(@() isequal(kivomex('stim', 'calib', 1), c), 3));
kivomex('stim', 'start-calib', 1);
expect_error(@() kivomex('stim', 'calib', 1, struct('timestamp', 1)), 'invalid data struct');
expect_error(@() kivomex('stim', 'start-calib', 10241), 'electrode 10241 does not support stim calibration');
