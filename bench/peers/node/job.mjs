// The worker's job written the plain Node.js way, for the benchmark: one
// consumer with manual acknowledgement and no prefetch limit, one delivery at
// a time (decode, check, post, then ack or nack). Same settings, same checks,
// same answers to the broker. The peers differ only in their HTTP client:
// each hands run() its own post(url, body), which resolves to the text of a
// failure or null.
import amqp from 'amqplib';

function log(message) {
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const stamp = `${now.getFullYear()}/${two(now.getMonth() + 1)}/${two(now.getDate())} ` +
    `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
  process.stderr.write(`${stamp} ${message}\n`);
}

function fatal(message) {
  log(message);
  process.exit(1);
}

const settings = {};
for (const name of ['RABBITMQ_URL', 'RABBITMQ_QUEUE', 'API_BASE_URL', 'API_WEATHER_ENDPOINT']) {
  settings[name] = process.env[name] ?? '';
}
for (const [name, value] of Object.entries(settings)) {
  if (value === '') fatal(`falha ao carregar as configurações: ${name} não configurada`);
}
const queue = settings.RABBITMQ_QUEUE;

// Field, written key, kind. Keys are read without regard to case.
const FIELDS = [
  ['cityName', 'cityName', 'string'],
  ['cityQueryKey', 'cityQueryKey', 'string'],
  ['temperature', 'temperature', 'number'],
  ['humidity', 'humidity', 'number'],
  ['windSpeed', 'windSpeed', 'number'],
  ['recordedAt', 'RecordedAt', 'string'],
];
const BY_FOLDED_KEY = new Map(FIELDS.map((field) => [field[0].toLowerCase(), field]));

function decode(body) {
  const value = JSON.parse(body.toString('utf8'));
  const reading = { cityName: '', cityQueryKey: '', temperature: 0, humidity: 0, windSpeed: 0, recordedAt: '' };
  if (value === null) return reading;
  if (typeof value !== 'object' || Array.isArray(value)) {
    throw new Error(`json: cannot unmarshal ${Array.isArray(value) ? 'array' : typeof value} into WeatherPayload`);
  }
  let mismatch = null;
  for (const [key, member] of Object.entries(value)) {
    const field = BY_FOLDED_KEY.get(key.toLowerCase());
    if (field === undefined || member === null) continue;
    if (typeof member === field[2]) {
      reading[field[0]] = member;
    } else if (mismatch === null) {
      mismatch = new Error(`json: cannot unmarshal ${typeof member} into WeatherPayload.${field[1]} of type ${field[2]}`);
    }
  }
  if (mismatch !== null) throw mismatch;
  return reading;
}

function check(reading) {
  if (reading.cityName === '') return 'cityName vazio no payload';
  if (reading.cityQueryKey === '') return 'cityQueryKey vazio no payload';
  if (reading.temperature < -80 || reading.temperature > 80) {
    return `temperatura fora de faixa plausível: ${reading.temperature.toFixed(2)}`;
  }
  if (reading.humidity < 0 || reading.humidity > 100) {
    return `umidade fora de faixa plausível: ${reading.humidity.toFixed(2)}`;
  }
  if (reading.windSpeed < 0) return 'velocidade do vento vazia no payload';
  if (reading.recordedAt === '') return 'recordedAt vazio no payload';
  return null;
}

const url = `${settings.API_BASE_URL.replace(/\/+$/, '')}/${settings.API_WEATHER_ENDPOINT.replace(/^\/+/, '')}`;

function payload(reading) {
  return JSON.stringify({
    cityName: reading.cityName,
    cityQueryKey: reading.cityQueryKey,
    temperature: reading.temperature,
    humidity: reading.humidity,
    windSpeed: reading.windSpeed,
    RecordedAt: reading.recordedAt,
  });
}

// The worker's texts for a post that failed or was refused.
export function callFailed(error) {
  return `erro ao chamar API NestJS: Post "${url}": ${error.cause?.message ?? error.message}`;
}

export function statusFailed(status) {
  return status < 200 || status > 299 ? `API NestJS retornou status inesperado: ${status}` : null;
}

export async function run(post) {
  let connection;
  let channel;
  try {
    connection = await amqp.connect(settings.RABBITMQ_URL);
  } catch (error) {
    fatal(`falha ao iniciar consumer: falha ao conectar no RabbitMQ: ${error.message}`);
  }
  try {
    channel = await connection.createChannel();
    await channel.assertQueue(queue, { durable: true, exclusive: false, autoDelete: false });
  } catch (error) {
    fatal(`falha ao iniciar consumer: falha ao declarar fila ${queue}: ${error.message}`);
  }

  // amqplib hands deliveries over as they arrive; they wait here, in order, for
  // the one processing loop.
  const pending = [];
  let head = 0;
  let ended = false;
  let wake = null;
  function hand(message) {
    if (message === null) ended = true;
    else pending.push(message);
    if (wake !== null) {
      const resume = wake;
      wake = null;
      resume();
    }
  }
  connection.on('close', () => hand(null));
  connection.on('error', () => {});
  channel.on('close', () => hand(null));
  channel.on('error', () => {});

  await channel.consume(queue, hand, { noAck: false });
  log(`Worker aguardando mensagens na fila ${queue}...`);

  for (;;) {
    if (head === pending.length) {
      if (ended) break;
      await new Promise((resolve) => { wake = resolve; });
      continue;
    }
    const message = pending[head];
    pending[head++] = undefined;
    if (head > 4096 && head * 2 > pending.length) {
      pending.splice(0, head);
      head = 0;
    }
    let reading;
    try {
      reading = decode(message.content);
    } catch (error) {
      log(`Erro ao desserializar mensagem da fila: ${error.message}`);
      try { channel.nack(message, false, false); } catch { /* ignored */ }
      continue;
    }
    const failure = check(reading) ?? await post(url, payload(reading));
    if (failure !== null) {
      log(`Erro ao processar mensagem: ${failure}`);
      try { channel.nack(message, false, true); } catch { /* ignored */ }
      continue;
    }
    try {
      channel.ack(message, false);
    } catch (error) {
      log(`Erro ao confirmar ack da mensagem: ${error.message}`);
    }
  }
  log('Canal de consumo fechado.');
  await channel.close().catch(() => {});
  await connection.close().catch(() => {});
}
