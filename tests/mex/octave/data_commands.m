% The data commands in Octave against the simulator (2 front ends, clock at a tenth of real
% time, a spike every 300 ticks per channel, a digital event every 3 ticks): exact values
% from the simulator's formulas.
assert(kivomex('time'));
pause(1.5);

% Integer samples: ((t + 37 c + 101 s + 211 m) mod 4096) - 2048 for channel c of stream s
% of module m at tick t. Front end i is module 2i+1, its processing module 2i+2; streams are
% numbered from 1 in each module's block ("raw" 1, "HW Status" 2; "spk" of channel c 5+c).
sample = @(m, s, c, t) mod(t + 37 * c + 101 * s + 211 * m, 4096) - 2048;

% 'elec': the electrodes of both front ends, then the analog inputs.
e = kivomex('elec', 'all');
assert(isequal(e, [1:64, 10241:10256]));
assert(isequal(kivomex('elec', ''), e));
assert(isequal(kivomex('elec', 'stim front end 2'), 33:64));
assert(isequal(size(kivomex('elec', 'nothing like it')), [1 0]));
expect_error(@() kivomex('elec'), 'usage: kivomex(''elec'', <headstage string>)');

% 'cont-adc' and 'cont': electrode 3 (module 1, channel 2) and 40 (module 3, channel 7).
[d, t0] = kivomex('cont-adc', [3 40], 10, 'raw');
assert(isa(d, 'double') && isequal(size(d), [2 300]));
assert(isa(t0, 'uint32') && isscalar(t0));
t = double(t0) + (0:299);
assert(isequal(d(1, :), sample(1, 1, 2, t)));
assert(isequal(d(2, :), sample(3, 1, 7, t)));
[s, ts] = kivomex('cont', 40, 10, 'raw');
k = double(ts) - double(t0);                 % the scaled read is a little later
assert(k >= 0);
assert(isequal(s, 0.25 * sample(3, 1, 7, double(ts) + (0:299))));

% A column of electrodes is the same list as a row.
[dc, tc] = kivomex('cont-adc', [3; 40], 10, 'raw');
assert(isequal(size(dc), [2 300]));
assert(isequal(dc(2, :), sample(3, 1, 7, double(tc) + (0:299))));

% A wanted time: the samples after it.
[w, tw] = kivomex('cont-adc', 3, 2, 'raw', double(t0) + 100);
assert(tw == t0 + 100);
assert(isequal(w, sample(1, 1, 2, double(t0) + 101 + (0:59))));

% 'HW Status': 1 kHz, multiplied by the channel's status factor 0.5.
[h, th] = kivomex('cont', 3, 10, 'HW Status');
assert(isequal(size(h), [1 10]));
assert(all(mod(diff(2 * h), 4096) == 30));
first = double(th) + 29;                     % the newest sample is th + 299
assert(isequal(h, 0.5 * sample(1, 2, 2, first + 30 * (0:9))));

expect_error(@() kivomex('cont', 0, 100, 'raw'), 'electrode 0 not found');
expect_error(@() kivomex('cont', 3, 100, 'nosuch'), ...
  'invalid stream type.  Streams may be found with ''signal'' command');
assert(isequal(size(kivomex('cont', [1 2], 0.01, 'raw')), [2 0]));

% 'spike': counts, times, waveforms and units; emptied on read.
kivomex('spike', [1 2 40]);
pause(2.5);
[n, times, wfs, units] = kivomex('spike', [1 2 40]);
assert(isequal(size(n), [3 1]) && iscell(times) && isequal(size(times), [3 1]));
modules = [2 2 4]; channels = [0 1 7];
for i = 1:3
  m = modules(i); c = channels(i);
  assert(n(i) >= 2 && numel(times{i}) == n(i));
  assert(all(mod(times{i} + mod(131 * m + 97 * c, 300), 300) == 0));
  assert(isequal(units{i}, mod(c, 5) * ones(1, n(i))));
  assert(isequal(size(wfs{i}), [n(i) 52]));
  for j = 1:n(i)
    assert(isequal(wfs{i}(j, :), 0.25 * sample(m, 5 + c, 0, times{i}(j) + (0:51))));
  end
end
[again, later] = kivomex('spike', [1 2 40]);
assert(all(again <= 1));
for i = 1:3
  assert(all(later{i} > times{i}(end)));
end
pause(1.2);
counts = kivomex('spike', [1 2]);            % one output: counts only, emptied too
assert(isequal(size(counts), [2 1]) && all(counts >= 1));
[n2, times2] = kivomex('spike', [1 2]);
assert(all(n2 <= 1));
try
  [a, b] = kivomex('spike', [1 9999], 0);   % the full form names the fault itself
  error('no error raised');
catch err
  assert(strcmp(err.message, 'kivomex: Invalid electrode specified.'), err.message);
end
expect_error(@() kivomex('spike', 9999), 'GetSegmentCountByElecCould not find electrode');
[sn, st, sw, su] = kivomex('stimdata', 5);    % no stimulation: nothing
assert(sn == 0 && isequal(size(st{1}), [1 0]) && isequal(size(sw{1}), [0 52]) && isequal(size(su{1}), [1 0]));

% 'digin': the newest 1024 events (one every 3 ticks); event n has parallel = n,
% sma1..4 = bits 0..3 of n.
kivomex('digin');
pause(1.5);
[count, dtimes, values] = kivomex('digin');
assert(count == 1024 && isequal(size(dtimes), [1 1024]) && isequal(size(values), [1 1024]));
assert(isequal(fieldnames(values)', {'reason', 'sma1', 'sma2', 'sma3', 'sma4', 'parallel'}));
assert(all(diff(dtimes) == 3));
ev = dtimes / 3;
assert(isa(values(1).parallel, 'uint16'));
assert(isequal(double([values.parallel]), mod(ev, 65536)));
assert(isequal(double([values.reason]), ones(1, 1024)));
assert(isequal(double([values.sma1]), bitand(ev, 1)));
assert(isequal(double([values.sma4]), bitand(floor(ev / 8), 1)));
assert(kivomex('digin') < 1024);
kivomex('digin', 'foo');                    % any other setting: nothing, no error

% The bit-change setting: read, written and echoed.
assert(kivomex('digin', 'bit-change') == 1);
assert(kivomex('digin', 'bit-change', 0) == 0);
assert(kivomex('digin', 'bit-change') == 0);
assert(kivomex('digin', 'bit-change', 2) == 1);
assert(kivomex('digin', 'bit-change') == 1);
