% What a user types at the prompt, as the plug-in answers it against the simulator (two
% front ends, the second with a fixed hardware low corner): a matrix, a fraction, NaN or Inf
% for electrodes, impossible durations and event streams are refused with their identifiers;
% writes of a front end's setting that name only some of its electrodes, and skipped
% electrodes, warn once per call with an identifier; the uint32 t0 of 'cont' goes back in.
assert(kivomex('time'));
map = reshape(1:32, 4, 8);   % a probe map
seq = struct('action', 'immed', 'repeats', 1, 'elec', 1.5, 'period', 100, 'seq', []);

% {call, identifier, start of the message}
refused = {
  @() kivomex('cont', map, 10, 'raw'),              'kivomex:badArgument', 'electrodes must be a vector, not a 4x8 matrix'
  @() kivomex('cont-adc', map, 10, 'raw'),          'kivomex:badArgument', 'electrodes must be a vector, not a 4x8 matrix'
  @() kivomex('spike', [1 2; 3 4]),                 'kivomex:badArgument', 'electrodes must be a vector, not a 2x2 matrix'
  @() kivomex('stimdata', [1 2; 3 4]),              'kivomex:badArgument', 'electrodes must be a vector, not a 2x2 matrix'
  @() kivomex('signal', [1 2; 3 4]),                'kivomex:badArgument', 'electrodes must be a vector, not a 2x2 matrix'
  @() kivomex('impedance', [1 2; 3 4]),             'kivomex:badArgument', 'electrodes must be a vector, not a 2x2 matrix'
  @() kivomex('spike-thresh', [1 2; 3 4]),          'kivomex:badArgument', 'electrodes must be a vector, not a 2x2 matrix'
  @() kivomex('spike-thresh', 1:4, [1 2; 3 4]),     'kivomex:badArgument', 'thresholds must be a vector, not a 2x2 matrix'
  @() kivomex('lowcorner', [1 2; 3 4]),             'kivomex:badArgument', 'electrodes must be a vector, not a 2x2 matrix'
  @() kivomex('cont', [1 1.7], 10, 'raw'),          'kivomex:badArgument', 'electrode 1.7 is not a whole number'
  @() kivomex('spike', NaN),                        'kivomex:badArgument', 'electrode NaN is not a whole number'
  @() kivomex('stimdata', [1 Inf]),                 'kivomex:badArgument', 'electrode Inf is not a whole number'
  @() kivomex('signal', 1.5, 'raw'),                'kivomex:badArgument', 'electrode 1.5 is not a whole number'
  @() kivomex('impedance', 1.5),                    'kivomex:badArgument', 'electrode 1.5 is not a whole number'
  @() kivomex('spike-thresh', -0.5),                'kivomex:badArgument', 'electrode -0.5 is not a whole number'
  @() kivomex('lowcorner', 2.5, 2),                 'kivomex:badArgument', 'electrode 2.5 is not a whole number'
  @() kivomex('filter', 'list', 1.5),               'kivomex:badArgument', 'electrode 1.5 is not a whole number'
  @() kivomex('filter', 'set', [1 2], 'Spike Filter', 2), 'kivomex:badArgument', 'one electrode expected, not a 1x2 array'
  @() kivomex('fastsettle', 'digin', 1.5),          'kivomex:badArgument', 'electrode 1.5 is not a whole number'
  @() kivomex('adc2phys', [1 2]),                   'kivomex:badArgument', 'one electrode expected, not a 1x2 array'
  @() kivomex('stim', 'res', NaN),                  'kivomex:badArgument', 'electrode NaN is not a whole number'
  @() kivomex('stim', 'module-enable', [1; 2]),     'kivomex:badArgument', 'one electrode expected, not a 2x1 array'
  @() kivomex('stim', 'calib', 1.5),                'kivomex:badArgument', 'electrode 1.5 is not a whole number'
  @() kivomex('stim', 'start-calib', 1.5),          'kivomex:badArgument', 'electrode 1.5 is not a whole number'
  @() kivomex('stimseq', seq),                      'kivomex:badArgument', 'invalid electrode IDs. Must be one whole number.'
  @() kivomex('cont', 1:4, -5, 'raw'),              'kivomex:badArgument', 'duration must be a number of milliseconds above 0 (got -5)'
  @() kivomex('cont', 1:4, 0, 'raw'),               'kivomex:badArgument', 'duration must be a number of milliseconds above 0 (got 0)'
  @() kivomex('cont', 1:4, NaN, 'raw'),             'kivomex:badArgument', 'duration must be a number of milliseconds above 0 (got NaN)'
  @() kivomex('cont-adc', 1:4, Inf, 'raw'),         'kivomex:badArgument', 'duration must be a number of milliseconds above 0 (got Inf)'
  @() kivomex('cont', 1:4, [], 'raw'),              'kivomex:badArgument', 'duration must be a number of milliseconds above 0 (got 0x0)'
  @() kivomex('cont', 1:4, 10000, 'raw'),           'kivomex:badArgument', 'duration 10000 ms is longer than the 5000 ms of stream ''raw'''
  @() kivomex('cont', 1:4, 5001, 'lfp'),            'kivomex:badArgument', 'duration 5001 ms is longer than the 5000 ms of stream ''lfp'''
  @() kivomex('fastsettle', 'digin', 1, 2, -1),     'kivomex:badArgument', 'fast settle duration must be a number of milliseconds above 0 (got -1)'
  @() kivomex('fastsettle', 'digin', 1, 2, NaN),    'kivomex:badArgument', 'fast settle duration must be a number of milliseconds above 0 (got NaN)'
  @() kivomex('cont', 1, 10, 'spk'),                'kivomex:notFound',    'stream ''spk'' is a Spike stream, not a continuous one'
  @() kivomex('cont', 1, 10, 'stim'),               'kivomex:notFound',    'stream ''stim'' is a Spike stream, not a continuous one'
  @() kivomex('cont', uint32(1), 10, 'raw'),        'kivomex:badArgument', 'all numeric inputs must be doubles'
  @() kivomex('cont', 1, uint32(10), 'raw'),        'kivomex:badArgument', 'all numeric inputs must be doubles'
};
for k = 1:rows(refused)
  [f, id, text] = refused{k, :};
  try
    f();
    error('row %d (%s): no error', k, func2str(f));
  catch e
    if ~strcmp(e.identifier, id) || ~strncmp(e.message, ['kivomex: ' text], numel(text) + 9)
      error('row %d (%s): expected %s "%s...", got %s "%s"', k, func2str(f), id, text, e.identifier, e.message);
    end
  end
end

% The wanted time is the uint32 t0 a read returned, as well as its double.
[x, t0] = kivomex('cont', 1:4, 10, 'raw');
assert(isa(t0, 'uint32') && rows(x) == 4);
[y, t1] = kivomex('cont', 1:4, 10, 'raw', t0);
assert(t1 == t0 && rows(y) == 4);
[~, t2] = kivomex('cont', 1:4, 10, 'raw', double(t0));
assert(t2 == t0);
% An earlier time without saturation: computed in double, wrapped as the clock wraps.
earlier = mod(double(t0) - 3000, 2^32);
[~, t3] = kivomex('cont', 1:4, 10, 'raw', earlier);
assert(double(t3) == earlier);
% A row and a column and a 1x1x4 array are lists; 1:32 of the map as a row reads 32 rows.
assert(rows(kivomex('cont', map(:)', 10, 'raw')) == 32);

% {call, warnings expected: {identifier, text contained} per warning, in order}
warned = {
  @() kivomex('filter', 'set', 1, 'Spike Filter', 2), ...
    {{'kivomex:frontEndWide', 'the filter ''Spike Filter'' is one setting per front end: the write changed more electrodes than named (front end 1: electrodes 2-32)'}}
  @() kivomex('adc2phys', 33, 1), ...
    {{'kivomex:frontEndWide', '(front end 2: electrodes 34-64)'}}
  @() kivomex('fastsettle', 'digin', 40, 1), ...
    {{'kivomex:frontEndWide', 'fast settle (''digin'') is one setting per front end'}}
  @() kivomex('lowcorner', [1 5], 2), ...
    {{'kivomex:frontEndWide', '(front end 1: electrodes 2-4, 6-32)'}}
  @() kivomex('lowcorner', 1:32, 2), {}
  @() kivomex('lowcorner', 1:600), ...
    {{'kivomex:notFound', 'Electrode IDs 65-600 are invalid'}, ...
     {'kivomex:fixed', 'The hardware filter low corner for electrodes 33-64 is fixed'}}
  @() kivomex('lowcorner', [1 999]), {{'kivomex:notFound', 'Electrode ID 999 is invalid'}}
  @() kivomex('filter', 'list', 1, 'Spike Filter'), {}
  @() kivomex('signal', [1 2], 'lfp', 1), ...
    {{'kivomex:frontEndWide', 'the enable of stream ''lfp'' is one setting per front end: the write changed more electrodes than named (front end 1: electrodes 3-32)'}}
  @() kivomex('signal', 1:32, 'lfp', 1), {}
  @() kivomex('signal', 1, 'spk', 1), {}
};
for k = 1:rows(warned)
  [f, expected] = warned{k, :};
  shown = evalc('f();');
  lines = regexp(shown, 'warning: (?!called from)[^\n]*', 'match');  % not the host's backtrace
  if numel(lines) ~= numel(expected)
    error('row %d (%s): %d warnings expected, shown:\n%s', k, func2str(f), numel(expected), shown);
  end
  for w = 1:numel(expected)
    if isempty(strfind(lines{w}, expected{w}{2}))
      error('row %d (%s): warning %d lacks "%s":\n%s', k, func2str(f), w, expected{w}{2}, shown);
    end
  end
  if ~isempty(expected)
    [~, id] = lastwarn();
    if ~strcmp(id, expected{end}{1})
      error('row %d (%s): the last warning has identifier "%s", not %s', k, func2str(f), id, expected{end}{1});
    end
  end
end
% A warning turned off by its identifier is not shown.
warning('off', 'kivomex:frontEndWide');
assert(isempty(regexp(evalc('kivomex(''filter'', ''set'', 1, ''Spike Filter'', 1);'), 'warning:', 'once')));
warning('on', 'kivomex:frontEndWide');
kivomex('close');
