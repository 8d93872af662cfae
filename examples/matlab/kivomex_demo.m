function png = kivomex_demo(png, source)
% KIVOMEX_DEMO  Connects to the instrument (or the simulator), shows what it offers, reads
% 100 ms of raw data of four electrodes and one second of spikes and digital events, and
% draws them into a PNG file.
%
%   kivomex_demo                  writes kivomex-demo.png in the current folder
%   png = kivomex_demo(file)      writes the figure to file and returns its path
%   kivomex_demo(file, 'simulated')   the same, titled as data of the simulator (kivosim)
%
% The first kivomex call connects with the defaults (UDP, broadcast 192.168.42.255); on a
% desk with the simulator on loopback call kivomex('addr', '127.0.0.1') first.
if nargin < 1 || isempty(png), png = fullfile(pwd, 'kivomex-demo.png'); end
if nargin < 2, source = ''; end
origin = '';
if strcmp(source, 'simulated'), origin = 'simulated '; end

if ~kivomex()
  error('kivomex_demo: the instrument''s configuration is not complete');
end

% The instrument: its electrodes (1-based numbers), front ends and streams.
elecs = kivomex('elec', 'all');
frontEnds = unique(floor((elecs(elecs <= 10240) - 1) / 32));
fprintf('instrument time %d ticks (%.1f s since its clock started)\n', ...
        kivomex('time'), kivomex('time') / 30000);
fprintf('%d electrodes on %d front ends (electrodes %d to %d)\n', numel(elecs), ...
        numel(frontEnds), elecs(1), elecs(end));
streams = kivomex('signal', elecs(1));
fprintf('streams of electrode %d: %s\n', elecs(1), strjoin(streams, ', '));

% 100 ms of raw samples of four electrodes, in microvolts; a row per electrode. The sample
% rings start filling when the connection opens: give them those 100 ms first.
pause(0.15);
show = elecs(1:min(4, numel(elecs)));
[uv, t0] = kivomex('cont', show, 100, 'raw');
fprintf('read %d x %d raw samples, the first at instrument time %d\n', ...
        size(uv, 1), size(uv, 2), t0);
ms = double(0:size(uv, 2) - 1) / 30;   % raw streams run at 30 kHz

% One second of spike waveforms and digital input events: empty the buffers, wait, read.
kivomex('spike', show);
kivomex('digin');
start = kivomex('time');
pause(1);
[counts, times, wfs] = kivomex('spike', show);
[nDig, digTimes] = kivomex('digin');
fprintf('in one second: %s spikes on electrodes %s; %d digital input events\n', ...
        mat2str(counts'), mat2str(show), nDig);

% The figure: traces, a raster, the waveforms of the busiest electrode.
if exist('OCTAVE_VERSION', 'builtin') && any(strcmp(available_graphics_toolkits(), 'gnuplot'))
  warning('off', 'Octave:gnuplot-graphics');
  graphics_toolkit('gnuplot');   % draws without a display
end
fig = figure('visible', 'off');
% Three panels with room between them for each one's axis label and the next one's title.
panel = @(k) axes('position', [0.09, 0.73 - (k - 1) * 0.315, 0.86, 0.2], 'fontsize', 10);

% The traces, one above the other, each named at its left; a scale bar gives the amplitude.
panel(1); hold on;
spread = 4 * max(std(uv, 0, 2));
if ~(spread > 0), spread = 1; end
for i = 1:size(uv, 1)
  plot(ms, uv(i, :) + spread * (i - 1));
  text(-0.5, spread * (i - 1), sprintf('e%d', show(i)), 'horizontalalignment', 'right', ...
       'fontsize', 10);
end
bar = NiceStep(spread / 2);
x = ms(end) + 1;
plot([x, x], [0, bar], 'k-', 'linewidth', 2);
text(x + 0.5, bar / 2, sprintf('%g \\muV', bar), 'fontsize', 10);
hold off;
xlim([0, ms(end) + 8]); ylim([-spread, spread * size(uv, 1)]);
set(gca, 'ytick', []);
xlabel('time from the window''s first sample (ms)');
title(sprintf('%sraw samples of electrodes %s (first sample at instrument time %d)', ...
              origin, mat2str(show), t0));

panel(2); hold on;
for i = 1:numel(show)
  t = (double(times{i}) - double(start)) / 30;
  plot(t, i * ones(size(t)), 'k.');
end
if nDig > 0
  plot((double(digTimes) - double(start)) / 30, zeros(1, nDig), 'r+');
end
hold off; ylim([-0.5, numel(show) + 0.5]); xlim([0, 1000]);
set(gca, 'ytick', 0:numel(show));
set(gca, 'yticklabel', [{'digin'}, arrayfun(@(e) sprintf('e%d', e), show(:)', 'uniformoutput', false)]);
xlabel('time from the start of the second (ms)');
title(sprintf('%sspikes (dots) and digital input events (+) in one second', origin));

panel(3);
[~, busiest] = max(counts);
w = wfs{busiest};
if isempty(w)
  text(0.5, 0.5, 'no spikes', 'horizontalalignment', 'center');
else
  plot(double(0:size(w, 2) - 1) / 30, w');
end
xlabel('time from the waveform''s first sample (ms)'); ylabel('\muV');
title(sprintf('%d %sspike waveforms of electrode %d', size(w, 1), origin, show(busiest)));

if exist('OCTAVE_VERSION', 'builtin') && strcmp(graphics_toolkit(), 'gnuplot')
  % gnuplot's cairo terminal draws the paper size at 72 pixels an inch, fonts in points.
  set(fig, 'paperunits', 'inches', 'paperposition', [0 0 14 11]);
  print(fig, '-dpngcairo', png);
else
  print(fig, '-dpng', '-r100', png);
end
close(fig);
fprintf('figure written to %s\n', png);
end

% The 1, 2 or 5 times a power of ten nearest below `x`: a scale bar's length.
function step = NiceStep(x)
p = 10 ^ floor(log10(x));
steps = [1, 2, 5, 10] * p;
step = steps(find(steps <= x, 1, 'last'));
end
