% One 'cont' window across 16 live front ends, in Octave against the simulator at the real
% rate: every row holds the samples of the window's own times (each value the formula's at
% its column's time, or missing where the simulator skipped a tick), read after read.
sample = @(m, s, c, t) mod(t + 37 * c + 101 * s + 211 * m, 4096) - 2048;
assert(kivomex('time'));
pause(0.3);
elec = [];
for f = 0:15
  elec = [elec, f * 32 + 1, f * 32 + 18];   % channels 0 and 17 of front end f (module 2 f + 1)
end
fe = floor((elec - 1) / 32);
ch = mod(elec - 1, 32);
shifted = 0;
for read = 1:100
  [d, t0] = kivomex('cont-adc', elec, 10, 'raw');
  assert(size(d, 1) == numel(elec) && size(d, 2) == 300);
  t = double(t0) + (0:size(d, 2) - 1);
  expected = sample(2 * fe' + 1, 1, ch', t);
  if any(d(:) ~= expected(:) & d(:) ~= -32768)
    shifted = shifted + 1;
  end
end
assert(shifted == 0, sprintf('%d of 100 windows with a row off its times', shifted));
kivomex('close');
