function png = kivomex_demo(png)
% KIVOMEX_DEMO  Connects to the instrument (or the simulator), shows what it offers, reads
% 100 ms of raw data of four electrodes and one second of spikes and digital events, and
% draws them into a PNG file.
%
%   kivomex_demo                  writes kivomex-demo.png in the current folder
%   png = kivomex_demo(file)      writes the figure to file and returns its path
%
% The first kivomex call connects with the defaults (UDP, broadcast 192.168.42.255); on a
% desk with the simulator on loopback call kivomex('addr', '127.0.0.1') first.
if nargin < 1, png = fullfile(pwd, 'kivomex-demo.png'); end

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

subplot(3, 1, 1); set(gca, 'fontsize', 10);
spread = 4 * max(std(uv, 0, 2));
if ~(spread > 0), spread = 1; end
plot(ms, uv + spread * (0:size(uv, 1) - 1)');
xlabel('time (ms)'); ylabel('\muV (offset)');
title(sprintf('raw samples of electrodes %s from instrument time %d', mat2str(show), t0));

subplot(3, 1, 2); hold on; set(gca, 'fontsize', 10);
for i = 1:numel(show)
  t = (double(times{i}) - double(start)) / 30;
  plot(t, i * ones(size(t)), 'k.');
end
if nDig > 0
  plot((double(digTimes) - double(start)) / 30, zeros(1, nDig), 'r+');
end
hold off; ylim([-0.5, numel(show) + 0.5]);
set(gca, 'ytick', 0:numel(show));
xlabel('time (ms)'); ylabel('electrode (0: digin)');
set(gca, 'yticklabel', num2str([0, show]'));
title('spikes and digital input events in one second');

subplot(3, 1, 3); set(gca, 'fontsize', 10);
[~, busiest] = max(counts);
w = wfs{busiest};
if isempty(w)
  text(0.5, 0.5, 'no spikes', 'horizontalalignment', 'center');
else
  plot(double(0:size(w, 2) - 1) / 30, w');
end
xlabel('time (ms)'); ylabel('\muV');
title(sprintf('%d spike waveforms of electrode %d', size(w, 1), show(busiest)));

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
