% CLOSED_LOOP  A closed-loop sketch: read a short window, decide, stimulate.
%
% Every 50 ms it reads the newest 20 ms of raw samples of a few electrodes and the spikes
% each one had since the last look. When an electrode has fired and was not stimulated in
% the last half second, it sends that electrode a short biphasic pulse train, written as a
% stimulation string. It stops after 3 seconds or 5 stimulations, whichever comes first,
% and reports the stimulation waveforms the instrument recorded.
%
% Replace the decision with your own; keep the loop bounded. Electrodes 1 to 64 can
% stimulate on the simulator (its first two front ends). On a desk with the simulator on
% loopback, call kivomex('addr', '127.0.0.1') before running this script.

electrodes = [1 2 3 4];   % electrodes to watch and to stimulate (1-based)
window_ms = 20;           % length of each window of raw samples
period_s = 0.05;          % time between two looks
run_s = 3;                % the loop's time limit
max_stims = 5;            % ... and its stimulation limit
refractory_s = 0.5;       % no stimulation of the same electrode within this time

% A 10 ms train at 200 Hz (two pulses): 0.2 ms phases of amplitude 10, no delay. Durations
% and the train length are in milliseconds, the frequency in Hz.
pulse = 'Elect=%d;TL=10;Freq=200;Dur=0.2;Amp=10;TD=0';

% The first call connects (UDP, broadcast 192.168.42.255) and answers whether the
% instrument's configuration is complete.
if ~kivomex()
  error('closed_loop: the instrument''s configuration is not complete');
end
pause(0.1);                     % let the sample rings fill past the first window
kivomex('spike', electrodes);   % spikes are consumed on read: start from now
kivomex('stimdata', electrodes);

last_stim = -inf(size(electrodes));
stims = 0;
looks = 0;
started = tic;
while toc(started) < run_s && stims < max_stims
  looks = looks + 1;
  % Read: a row of samples (in µV) per electrode, and the spike counts since the last look.
  uv = kivomex('cont', electrodes, window_ms, 'raw');
  rms = sqrt(mean(uv .^ 2, 2))';
  spikes = kivomex('spike', electrodes)';

  % Decide: the first electrode that fired and is past its refractory time.
  now_s = toc(started);
  fire = find(spikes > 0 & now_s - last_stim > refractory_s, 1);

  % Stimulate.
  if ~isempty(fire)
    e = electrodes(fire);
    kivomex('stim', sprintf(pulse, e));
    last_stim(fire) = now_s;
    stims = stims + 1;
    fprintf('%5.2f s: electrode %d fired %d time(s) (RMS %.0f uV): stimulated\n', ...
            now_s, e, spikes(fire), rms(fire));
  end
  pause(period_s);
end

% The instrument sends back each stimulation it drew as a waveform segment.
pause(0.2);
echoed = kivomex('stimdata', electrodes)';
fprintf('%d looks in %.1f s, %d stimulations; stimulation waveforms recorded: %s on electrodes %s\n', ...
        looks, toc(started), stims, mat2str(echoed), mat2str(electrodes));
