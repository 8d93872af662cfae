% Two instruments in one Octave session with 'instrument', k: the simulator of the run
% (127.0.0.1, two front ends, time from 0) is instrument 1, a second one started here
% (127.0.0.2, three front ends without analog inputs, time from 50,000,000) instrument 2.
% Each reads its own instrument exactly, a write reaches only its own, closing one leaves
% the other, and a trailing 'instrument' pair that is not one keeps its old meaning.
[~, sim] = system(sprintf('readlink /proc/%s/exe', getenv('KIVOSIM_PID')));
system(sprintf(['%s --bind 127.0.0.2 --dest 127.0.0.2 --front-ends 3 --no-analog --no-wireless ' ...
                '--start-time 50000000 --time-scale 0.1 >/dev/null 2>&1 & echo $! > second.pid'], strtrim(sim)));
cleanup = onCleanup(@() system('kill $(cat second.pid); rm -f second.pid'));
pause(0.5);
sample = @(m, s, c, t) mod(t + 37 * c + 101 * s + 211 * m, 4096) - 2048;

assert(kivomex('addr', '127.0.0.1'));
assert(kivomex('addr', '127.0.0.2', 'instrument', 2));
assert(isequal(kivomex('elec', 'all'), [1:64, 10241:10256]));
assert(isequal(kivomex('elec', 'all', 'instrument', 1), [1:64, 10241:10256]));
assert(isequal(kivomex('elec', 'all', 'instrument', 2), 1:96));
assert(double(kivomex('time')) < 50e6 && double(kivomex('time', 'instrument', 2)) >= 50e6);

% Exact windows: electrode 40 (module 3, channel 7) of each, electrode 70 (module 5,
% channel 5) of the second only.
pause(0.5);
[a, ta] = kivomex('cont', 40, 10, 'raw');
[b, tb] = kivomex('cont', [40 70], 10, 'raw', 'instrument', 2);
assert(double(ta) < 50e6 && double(tb) >= 50e6);
assert(isequal(a, 0.25 * sample(3, 1, 7, double(ta) + (0:299))));
assert(isequal(b(1, :), 0.25 * sample(3, 1, 7, double(tb) + (0:299))));
assert(isequal(b(2, :), 0.25 * sample(5, 1, 5, double(tb) + (0:299))));
expect_error(@() kivomex('cont', 70, 10, 'raw'), 'electrode 70 not found');

% A write on instrument 2 changes instrument 2 only.
[lo1, up1] = kivomex('spike-thresh', 40);
kivomex('spike-thresh', 40, -77, 88, 'instrument', 2);
pause(0.5);
[lo2, up2] = kivomex('spike-thresh', 40, 'instrument', 2);
assert(lo2 == -77 && up2 == 88);
[lo, up] = kivomex('spike-thresh', 40);
assert(lo == lo1 && up == up1);

% Not an instrument pair: the pair stays among the command's inputs (a number out of
% 1..8, or not a scalar), and the command says what it makes of them.
usage = 'usage: kivomex(''elec'', <headstage string>)';
expect_error(@() kivomex('elec', 'all', 'instrument', 9), usage);
expect_error(@() kivomex('elec', 'all', 'instrument', [1 2]), usage);
expect_error(@() kivomex('elec', 'all', 'instrument', '2'), usage);

% Closing instrument 1 leaves instrument 2 reading; instrument 1 starts again.
kivomex('close');
[b, tb] = kivomex('cont', 70, 10, 'raw', 'instrument', 2);
assert(isequal(b, 0.25 * sample(5, 1, 5, double(tb) + (0:299))));
assert(kivomex('addr', '127.0.0.1', 'instrument', 1));
assert(double(kivomex('time')) < 50e6);
kivomex('close', 'instrument', 2);
assert(double(kivomex('time')) < 50e6);
kivomex('close');
