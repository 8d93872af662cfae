% Errors as a script sees them in Octave against the simulator: each kind carries its
% identifier; numbers given as text, electrodes the instrument lacks and a stimulation
% string with an unknown key are refused; a row and a column of electrodes are one list.
assert(kivomex('time'));

expect_error_id(@() kivomex('nosuch'), 'kivomex:usage', 'kivomex command string ''nosuch'' not recognized');
cont_usage = 'usage: kivomex(''cont'', elec [1-512], dur [ms], stream_type, wanted_time [TAVU state clock])';
expect_error_id(@() kivomex('cont', 1), 'kivomex:usage', cont_usage);
expect_error_id(@() kivomex('cont', 1, '100', 'raw'), 'kivomex:badArgument', cont_usage);
expect_error_id(@() kivomex('time', int8(1)), 'kivomex:badArgument', 'all numeric inputs must be doubles');
expect_error_id(@() kivomex('cont', 99999, 100, 'raw'), 'kivomex:notFound', 'electrode 99999 not found');
expect_error_id(@() kivomex('impedance', 99999), 'kivomex:notFound', 'electrode 99999 not found');
expect_error_id(@() kivomex('filter', 'list', 99999), 'kivomex:notFound', 'electrode 99999 not found');
expect_error_id(@() kivomex('impedance', [1 40]), 'kivomex:badArgument', ...
  'kv_imp: All channels must belong to same module.');

% The state forbids: the resolution changes only while stimulation is disabled.
kivomex('stim', 'enable', 1);
expect_error_id(@() kivomex('stim', 'res', 1, 2), 'kivomex:refused', ...
  'stim must be disabled to change stim resolution, see kivomex(''stim'', ''enable'')');
kivomex('stim', 'enable', 0);

% A misspelt key refuses the whole string; the enable stays off.
expect_error_id(@() kivomex('stim', 'Elect=1;TL=100;Freq=200;Dur=0.2;amp=10;TD=0'), 'kivomex:badArgument', ...
  'Invalid param: amp');
assert(kivomex('stim', 'enable') == 0);

% A row and a column of electrodes are the same list. The newest window may still be coming
% in (a stream behind the instrument's clock reads short, or missing at its end: -8192 uV),
% so the two reads compare one window once it has come in whole.
[x, t] = kivomex('cont', (1:4)', 10, 'raw', 0);
assert(size(x, 1) == 4);
for k = 1:100
  y = kivomex('cont', 1:4, 10, 'raw', double(t));
  if size(y, 2) == size(x, 2) && ~any(isnan(y(:)) | y(:) == -8192)
    break;
  end
  pause(0.05);
end
z = kivomex('cont', (1:4)', 10, 'raw', double(t));
assert(isequaln(y, z));
assert(isequal(kivomex('spike-thresh', 1:3), kivomex('spike-thresh', (1:3)')));

% Branching on the kind.
try
  kivomex('filter', 'set', 99999, 'spike', 1);
  error('no error');
catch err
  switch err.identifier
    case 'kivomex:notFound'
    otherwise
      error('unexpected %s', err.identifier);
  end
end
